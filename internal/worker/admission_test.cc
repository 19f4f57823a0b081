/*
 * Checks that lane admission hands out no more slots than each lane was given and refuses the rest
 * with errors a remote client can still decode. The tests take slots with Acquire and read the
 * effect back through Free, LaneSlots or the Changed mailbox. A slot returns on Release or when
 * its holder is destroyed, so scopes and statement order decide when capacity comes back.
 */
#include "internal/worker/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/status.h"
#include "google/rpc/status.pb.h"
#include "internal/rpc/frame.h"
#include "internal/rpc/client.h"
#include "internal/worker/errors.h"

namespace quorvantis::worker {
namespace {

TEST(Admission, CapacitiesMustBePositive) {
  struct Case {
    int interactive, streaming;
    bool ok;
  };
  // One lane out of range is enough for a refusal: {0, 2} fails on interactive and {4, -1} on
  // streaming. The message prints both values whichever is at fault.
  const Case kCases[] = {{0, 2, false}, {4, -1, false}, {1, 1, true}, {-3, 0, false}};
  for (const Case& c : kCases) {
    auto a = Admission::NewAdmission(c.interactive, c.streaming);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(a.error(), ErrIncompatibleConfiguration));
      EXPECT_EQ(a.error().Message(), base::Sprintf("worker: incompatible configuration: lane capacity "
                                                   "interactive=%d streaming=%d must both be positive",
                                                   c.interactive, c.streaming));
    }
  }
}

TEST(Admission, AFullLaneIsRefusedAtOnceAndAReleaseFreesOneSlot) {
  auto a = Admission::NewAdmission(2, 1);
  ASSERT_TRUE(a);
  Admission& adm = **a;
  auto s1 = adm.Acquire(v1::INTERACTIVE);
  auto s2 = adm.Acquire(v1::INTERACTIVE);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(adm.Free(v1::INTERACTIVE), 0);
  EXPECT_EQ(adm.Free(v1::STREAMING), 1);

  auto full = adm.Acquire(v1::INTERACTIVE);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrLaneSlotsExhausted));
  EXPECT_EQ(full.error().Message(), "worker: lane slots exhausted: lane interactive");
  // A refused Acquire must leave the count alone, so this stays at 0.
  EXPECT_EQ(adm.Free(v1::INTERACTIVE), 0);

  // A second release of one slot frees nothing more.
  s1->Release();
  s1->Release();
  // s2 still holds its slot, so 1 of 2 is free; a release counted twice would read 2 here.
  EXPECT_EQ(adm.Free(v1::INTERACTIVE), 1);
  auto s3 = adm.Acquire(v1::INTERACTIVE);
  ASSERT_TRUE(s3);
  EXPECT_EQ(adm.Free(v1::INTERACTIVE), 0);

  // Moving a slot keeps one holder; destroying it gives the slot back once.
  {
    Slot moved = std::move(*s3);
    // s3 was moved from, so its Release has nothing to give back; otherwise Free would read 1
    // while moved still holds the slot.
    s3->Release();
    EXPECT_EQ(adm.Free(v1::INTERACTIVE), 0);
  }
  EXPECT_EQ(adm.Free(v1::INTERACTIVE), 1);

  auto st = adm.Acquire(v1::STREAMING);
  ASSERT_TRUE(st);
  auto stFull = adm.Acquire(v1::STREAMING);
  ASSERT_FALSE(stFull);
  EXPECT_EQ(stFull.error().Message(), "worker: lane slots exhausted: lane streaming");
}

TEST(Admission, OnlyInteractiveAndStreamingAreServed) {
  auto a = Admission::NewAdmission(4, 2);
  ASSERT_TRUE(a);
  Admission& adm = **a;
  struct Case {
    v1::QueryLane lane;
    std::string_view message;
  };
  const Case kCases[] = {
      {v1::BACKGROUND, "worker: unsupported query lane: background"},
      {v1::QUERY_LANE_UNSPECIFIED, "worker: unsupported query lane: unspecified"},
      {static_cast<v1::QueryLane>(17), "worker: unsupported query lane: unspecified"},
      {static_cast<v1::QueryLane>(-1), "worker: unsupported query lane: unspecified"},
  };
  for (const Case& c : kCases) {
    auto s = adm.Acquire(c.lane);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrUnsupportedQueryLane));
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_FALSE(adm.Serves(c.lane));
    // Asking for the free slots of an unserved lane is allowed and answers 0.
    EXPECT_EQ(adm.Free(c.lane), 0);
  }
  EXPECT_TRUE(adm.Serves(v1::INTERACTIVE));
  EXPECT_TRUE(adm.Serves(v1::STREAMING));
  // A refusal sends no signal.
  EXPECT_FALSE(adm.Changed().TryReceive());

  auto slots = adm.LaneSlots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].lane(), v1::INTERACTIVE);
  EXPECT_EQ(slots[0].free_slots(), 4u);
  EXPECT_EQ(slots[1].lane(), v1::STREAMING);
  EXPECT_EQ(slots[1].free_slots(), 2u);
}

TEST(Admission, TransitionsLeaveOnePendingSignal) {
  auto a = Admission::NewAdmission(4, 2);
  ASSERT_TRUE(a);
  Admission& adm = **a;
  std::vector<Slot> held;
  // Capacity 4 leaves room for all three, so each result has a slot to move out. The three
  // transitions fold into one signal, and the second TryReceive finds nothing.
  for (int i = 0; i < 3; i++) held.push_back(std::move(*adm.Acquire(v1::INTERACTIVE)));
  EXPECT_TRUE(adm.Changed().TryReceive());
  EXPECT_FALSE(adm.Changed().TryReceive());
  held.pop_back();  // a release signals too
  EXPECT_TRUE(adm.Changed().TryReceive());
  EXPECT_FALSE(adm.Changed().TryReceive());
  {
    auto s = adm.Acquire(v1::STREAMING);  // two transitions, one signal
    ASSERT_TRUE(s);
  }
  EXPECT_TRUE(adm.Changed().TryReceive());
  EXPECT_FALSE(adm.Changed().TryReceive());
  EXPECT_EQ(adm.Free(v1::STREAMING), 2);
}

TEST(Admission, ConcurrentAcquisitionsNeverExceedCapacity) {
  constexpr int kCapacity = 3;
  auto a = Admission::NewAdmission(kCapacity, 1);
  ASSERT_TRUE(a);
  Admission& adm = **a;
  std::atomic<int> inside{0}, maxInside{0}, refused{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        auto s = adm.Acquire(v1::INTERACTIVE);
        if (!s) {
          refused++;
          continue;
        }
        // Counting starts after the slot is taken and stops before s is destroyed, so inside can't
        // exceed the number of real holders. A peak above 3 would therefore prove that too many
        // slots were handed out.
        int now = ++inside;
        int seen = maxInside.load();
        // A failed exchange reloads seen, so the loop ends once the stored peak is at least now.
        // With now 2 and seen 1, another thread storing 3 makes seen 3 and this thread stops.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below read final values with every slot
  // given back.
  threads.clear();
  EXPECT_LE(maxInside.load(), kCapacity);
  EXPECT_EQ(adm.Free(v1::INTERACTIVE), kCapacity);
}

// The LaneSlots detail of a status's google.rpc.Status details.
base::Result<v1::LaneSlots> laneSlotsDetail(const base::StatusError& s) {
  // The details bytes hold a whole google.rpc.Status, whose code and message repeat those of s.
  // Comparing the two copies catches a status whose halves were built from different errors.
  google::rpc::Status status;
  if (!status.ParseFromString(s.details())) return base::Err(base::NewError("details do not parse"));
  if (status.code() != static_cast<int32_t>(s.code()) || status.message() != s.message()) {
    return base::Err(base::NewError("details disagree with the status"));
  }
  // Exactly one detail is required, which also makes index 0 below valid. UnpackTo then fails if
  // that detail has another message type.
  if (status.details_size() != 1) return base::Err(base::NewError("want one detail"));
  v1::LaneSlots slots;
  if (!status.details(0).UnpackTo(&slots)) return base::Err(base::NewError("detail is not LaneSlots"));
  return slots;
}

TEST(Admission, AFullLaneCarriesResourceExhaustedWithItsLaneSlots) {
  auto a = Admission::NewAdmission(1, 1);
  ASSERT_TRUE(a);
  for (v1::QueryLane lane : {v1::INTERACTIVE, v1::STREAMING}) {
    SCOPED_TRACE(laneLabel(lane));
    // With capacity 1 this one slot fills the lane, and held lives to the end of the iteration, so
    // the next Acquire has to be refused.
    auto held = (*a)->Acquire(lane);
    ASSERT_TRUE(held);
    auto refused = (*a)->Acquire(lane);
    ASSERT_FALSE(refused);
    const base::Error& err = refused.error();
    EXPECT_TRUE(base::Is(err, ErrLaneSlotsExhausted));
    EXPECT_EQ(err.Message(), "worker: lane slots exhausted: lane " + std::string(laneLabel(lane)));
    EXPECT_EQ(base::CodeOf(err), base::StatusCode::kResourceExhausted);
    const auto* s = base::As<base::StatusError>(err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->message(), err.Message());
    auto slots = laneSlotsDetail(*s);
    ASSERT_TRUE(slots) << slots.error().Message();
    EXPECT_EQ(slots->lane(), lane);
    EXPECT_EQ(slots->free_slots(), 0u);

    // Through the server frame's status and a client's decoding of it.
    grpc::Status wire = rpc::internal::toStatus(err);
    EXPECT_EQ(wire.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(wire.error_message(), err.Message());
    base::Error received = rpc::ErrorFromStatus(wire);
    // On the client side the refusal is recognised by its status code and its detail; the test
    // does not look for ErrLaneSlotsExhausted in the decoded error.
    const auto* r = base::As<base::StatusError>(received);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), base::StatusCode::kResourceExhausted);
    auto decoded = laneSlotsDetail(*r);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->lane(), lane);
    EXPECT_EQ(decoded->free_slots(), 0u);
  }
}

}  // namespace
}  // namespace quorvantis::worker
