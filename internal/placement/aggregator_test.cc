/*
 * Drives the placement aggregator both directly and through a gRPC server on loopback: worker
 * advertisements go in over a stream or straight into the View, and lookups are then checked for
 * candidate order, count and status. Tests on the fixture get a new aggregator, a server around it
 * and a stub for each test. The test of waiting lookups first empties the aggregator's counter of
 * turns, then hands turns back to let work through. The remaining tests call New, rpcError and
 * LookupAnswersInline without a server.
 */
#include "internal/placement/aggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/sched.h"
#include "base/status.h"
#include "internal/rpc/frame.h"
#include "internal/placement/errors.h"
#include "internal/placement/placement_testing.h"

namespace quorvantis::placement {

// Reaches the turns of an aggregator's larger lookups.
struct aggregatorTesting {
  // Takes every free turn; how many.
  static int TakeTurns(Aggregator& a) {
    // The same mutex guards the counter in both helpers, so a turn is either taken here or left to
    // a lookup, not both.
    std::lock_guard lock(a.turnsMu_);
    // The exchange yields the old count and leaves zero. A turn that a running lookup holds is not
    // in the count.
    return std::exchange(a.largeTurns_, 0);
  }
  // Adds the turns under the mutex but notifies after releasing it, so that a woken waiter does
  // not at once block on a lock still held here. All waiters are woken because n may be more than
  // one.
  static void GiveTurns(Aggregator& a, int n) {
    {
      std::lock_guard lock(a.turnsMu_);
      a.largeTurns_ += n;
    }
    a.turnFreed_.notify_all();
  }
};

namespace {

using namespace std::chrono_literals;
// An upper bound that turns a hang into a failure; a passing test does not wait it out.
constexpr auto kWait = 30s;

// The last call differs from the second only in its candidate bound, which shows that null
// pointers and zero durations are accepted and that 65 alone caused the second refusal.
TEST(New, Refusals) {
  auto a = New("", nullptr, 0s, 0s, 0s, 0, nullptr);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrIncompatibleConfiguration));
  EXPECT_EQ(a.error().Message(), "placement: incompatible configuration: a node identity is required");

  auto b = New("agg-1", nullptr, 0s, 0s, 0s, 65, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "placement: incompatible configuration: candidate bound 65 is outside [1,64]");

  auto c = New("agg-1", nullptr, 0s, 0s, 0s, 0, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ((*c)->NodeID(), "agg-1");
  EXPECT_NE((*c)->View(), nullptr);
}

// Pins what a client may learn from an error. A carried status keeps its code and text, and a
// sentinel keeps its text under a matching code. A wrapped kUnknown status and a plain error both
// become the generic internal message, so details such as "disk on fire" stay on the server.
TEST(RpcError, Mapping) {
  using base::StatusCode;
  struct Case {
    base::Error err;
    StatusCode code;
    std::string message;
    const base::Error* cause;  // still identifiable through the mapped error
  };
  const base::Error carried = base::StatusErr(StatusCode::kUnavailable, "gone");
  const Case kCases[] = {
      {carried, StatusCode::kUnavailable, "gone", nullptr},
      {base::Errorf("wrapped: %w", base::StatusErr(StatusCode::kUnknown, "odd")), StatusCode::kInternal,
       "internal placement error", nullptr},
      {base::Errorf("x: %w", base::ErrCanceled), StatusCode::kCanceled, "placement canceled", nullptr},
      {base::ErrDeadlineExceeded, StatusCode::kDeadlineExceeded, "placement deadline exceeded", nullptr},
      {base::Errorf("%w: bad", ErrInvalidWorkerAdvertisement), StatusCode::kInvalidArgument,
       "placement: invalid worker advertisement: bad", &ErrInvalidWorkerAdvertisement},
      {base::Errorf("%w: bad", ErrInvalidCacheMembership), StatusCode::kInvalidArgument,
       "placement: invalid cache membership summary: bad", &ErrInvalidCacheMembership},
      {base::Errorf("%w: bad", ErrInvalidPlacementRequest), StatusCode::kInvalidArgument,
       "placement: invalid placement request: bad", &ErrInvalidPlacementRequest},
      {base::Errorf("%w: bad", ErrIncompatibleConfiguration), StatusCode::kFailedPrecondition,
       "placement: incompatible configuration: bad", &ErrIncompatibleConfiguration},
      {ErrUnimplementedPlacementForm, StatusCode::kUnimplemented, "placement: unimplemented placement form",
       &ErrUnimplementedPlacementForm},
      {base::NewError("disk on fire"), StatusCode::kInternal, "internal placement error", nullptr},
  };
  // No error maps to no error, so a successful call does not turn into a status.
  EXPECT_FALSE(rpcError({}));
  for (const Case& c : kCases) {
    const base::Error got = rpcError(c.err);
    const auto* st = base::As<base::StatusError>(got);
    // Fatal, because st is dereferenced right after.
    ASSERT_NE(st, nullptr) << c.message;
    EXPECT_EQ(st->code(), c.code) << c.message;
    EXPECT_EQ(st->message(), c.message);
    if (c.cause != nullptr) {
      EXPECT_TRUE(base::Is(got, *c.cause)) << c.message;
      EXPECT_EQ(got.Message(), c.message);
    }
  }
  // The loop compares codes and messages only; this asks that an error already carrying a status
  // compare equal to the one passed in.
  EXPECT_EQ(rpcError(carried), carried);
}

// Each test starts from an aggregator that tracks no workers, since googletest constructs a new
// fixture object for every test. The zero arguments in SetUp leave the candidate bound at its
// default.
class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = New("agg-1", &clock_, 0s, 0s, 0s, 0, nullptr);
    ASSERT_OK(a);
    aggregator_ = *a;
    served_ = std::make_unique<servedPlacement>(aggregator_);
    stub_ = served_->stub();
  }
  // Drops the server while the aggregator and the clock, to which the aggregator was given a
  // pointer, still exist.
  void TearDown() override { served_.reset(); }

  // Streams the advertisements and closes; the status of the stream.
  grpc::Status Advertise(const std::vector<v1::WorkerAdvertisement>& ads) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    auto stream = stub_->Advertise(&ctx);
    for (const auto& a : ads) {
      // Write returns false once the stream is broken, for example after a refusal of an earlier
      // advertisement. The reason comes from Finish, so the loop only stops.
      if (!stream->Write(a)) break;
    }
    // Half-closes the stream; without it the server would go on waiting for advertisements and the
    // Read below would block until the deadline.
    stream->WritesDone();
    v1::PlacementDirective d;
    EXPECT_FALSE(stream->Read(&d));  // no directive is ever sent
    return stream->Finish();
  }
  // Callers check the status before they rely on the snapshot.
  std::pair<grpc::Status, v1::PlacementSnapshot> Lookup(std::vector<std::string> ids) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    v1::PlacementLookupRequest req;
    for (auto& id : ids) req.add_segment_ids(id);
    v1::PlacementSnapshot snap;
    grpc::Status st = stub_->Lookup(&ctx, req, &snap);
    return {st, snap};
  }

  // The sequence is fixed at 1, and the tests advertise each node name once per aggregator.
  static v1::WorkerAdvertisement Ad(const std::string& node, uint32_t freeSlots) {
    v1::WorkerAdvertisement a;
    a.set_node_id(node);
    a.set_boot_incarnation("boot-" + node);
    a.set_sequence(1);
    a.set_free_slots(freeSlots);
    return a;
  }

  // Declared before the aggregator so that it is destroyed after it.
  base::FakeClock clock_;
  std::shared_ptr<Aggregator> aggregator_;
  std::unique_ptr<servedPlacement> served_;
  std::shared_ptr<v1::PlacementService::Stub> stub_;
};

// Node b has the fewest free slots, 3 against 5, yet leads for "seg" because its filter holds that
// segment. For "other" the order is by free slots, most first, and then by node name: a and c tie
// at 5, and b comes last.
TEST_F(AggregatorTest, AdvertiseThenLookup) {
  v1::WorkerAdvertisement warm = Ad("b", 3);
  // One key at 0.01 needs about 9.6 bits, which rounds up to 2 bytes; 16 bits times ln 2 is about
  // 11.1, so the filter uses 11 hashes.
  auto f = NewFilterFor(1, 0.01);
  ASSERT_OK(f);
  (*f)->AddResident("seg", "");
  *warm.mutable_cache_summary() = (*f)->Summary(1, 0s);
  // Sent with c before a, so that the expected a before c cannot come from the order of arrival.
  grpc::Status st = Advertise({warm, Ad("c", 5), Ad("a", 5)});
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(aggregator_->View()->Tracked(), 3);

  auto [lst, snap] = Lookup({"seg", "other"});
  ASSERT_TRUE(lst.ok()) << lst.error_message();
  EXPECT_TRUE(snap.complete());
  std::vector<std::string> got;
  for (const auto& c : snap.candidates()) got.push_back(c.segment_id() + "/" + c.node_id() + (c.cache_likely() ? "*" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"seg/b*", "seg/a", "seg/c", "other/a", "other/c", "other/b"}));
}

// Over loopback, lookups of three segments are answered within a few
// seconds each while two clients loop lookups of 1,024 segments over 1,024
// workers; a server that answered the large ones on the thread the small
// ones need kept these waiting for as long as the large ones ran.
TEST_F(AggregatorTest, SmallLookupsAreAnsweredWhileLargeOnesLoop) {
  constexpr int kWorkers = 1024, kLarge = 2;
  // Names repeat after 4,096, so workers and lookups draw on one pool of segments and lookups do
  // meet filters that hold them.
  auto segment = [](int i) { return base::Sprintf("%032x", i % 4096); };
  for (int w = 0; w < kWorkers; w++) {
    v1::WorkerAdvertisement a = Ad(base::Sprintf("worker-%04d", w), static_cast<uint32_t>(w % 5));
    auto f = NewFilter(8 * 2048, 5);
    ASSERT_OK(f);
    std::vector<std::string> hottest;
    // 32 steps of 128, like the 64 steps of 64 below, span exactly 4,096, so within each list a
    // worker's segments are distinct.
    for (int k = 0; k < 32; k++) hottest.push_back(segment(w * 4 + k * 128));
    for (int k = 0; k < 64; k++) (*f)->AddResident(segment(w * 8 + k * 64), "");
    *a.mutable_cache_summary() = (*f)->Summary(1, 300s, hottest);
    // Registers with the View directly; the stream is not what this test measures.
    ASSERT_OK(aggregator_->View()->Register(a));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> large{0}, failed{0};
  std::vector<std::jthread> loopers;
  for (int c = 0; c < kLarge; c++) {
    loopers.emplace_back([&, c] {
      grpc::ChannelArguments args;
      // An answer with eight candidates for each segment of a full request may exceed gRPC's
      // default receive limit of 4 MiB.
      args.SetMaxReceiveMessageSize(64 << 20);
      // gRPC may share one connection between channels of equal target and arguments; an argument
      // that differs per looper prevents that.
      args.SetInt("quorvantis.test.client", c);  // a connection of its own
      auto stub = v1::PlacementService::NewStub(
          grpc::CreateCustomChannel(served_->addr(), grpc::InsecureChannelCredentials(), args));
      v1::PlacementLookupRequest req;
      for (int i = 0; i < kMaxLookupSegments; i++) req.add_segment_ids(segment(c * 7 + i * 3));
      while (!stop.load()) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + kWait);
        v1::PlacementSnapshot snap;
        // Only an OK answer with eight candidates for every segment counts as large; a short one
        // counts as failed, which must be zero at the end.
        const grpc::Status st = stub->Lookup(&ctx, req, &snap);
        (st.ok() && snap.candidates_size() == 8 * kMaxLookupSegments ? large : failed)++;
      }
    });
  }
  // Holds the small lookups back until at least two large ones have been answered, so that the
  // load is known to be running.
  ASSERT_TRUE(qvtest::Eventually([&] { return large.load() >= kLarge; }, kWait));
  // The loop below runs until two further large answers have arrived, which proves that both kinds
  // made progress side by side.
  const int before = large.load();
  int small = 0;
  // Until the large ones have gone on: the small ones came beside them.
  while (small < 10 || large.load() < before + kLarge) {
    grpc::ClientContext ctx;
    // This deadline is the actual check of responsiveness: a small lookup kept waiting longer
    // fails with a status that is not OK.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::PlacementLookupRequest req;
    for (int i = 0; i < 3; i++) req.add_segment_ids(segment(small * 3 + i));
    v1::PlacementSnapshot snap;
    const grpc::Status st = stub_->Lookup(&ctx, req, &snap);
    ASSERT_TRUE(st.ok()) << "lookup " << small << ": " << st.error_message();
    ASSERT_EQ(snap.candidates_size(), 3 * kDefaultCandidateBound);
    small++;
  }
  // Must come before clear, which joins the threads: they leave their loops only once they see the
  // flag. After the joins no counter can change, so failed is final when read.
  stop = true;
  loopers.clear();
  EXPECT_EQ(failed.load(), 0);
}

// Two limits show in the cases. With no entries the ID count alone decides, at kInlineLookupIDs.
// With many entries the product counts: 1,024 times 16 and 4,096 times 4 are both 16,384 and stay
// inline, while 17,408 and 20,480 do not.
TEST(Aggregator, LookupsOfAFewIDsAreAnsweredInline) {
  struct Case {
    int entries, ids;
    bool inlined;
  };
  const Case kCases[] = {
      {0, 1, true},     {0, kInlineLookupIDs, true},  {0, kInlineLookupIDs + 1, false},
      {1024, 16, true}, {1024, 17, false},            {4096, 3, true},
      {4096, 4, true},  {4096, 5, false},             {4096, kMaxLookupSegments, false},
  };
  for (const Case& c : kCases) {
    auto a = New("agg-1", nullptr, 0s, 0s, 0s, 0, nullptr);
    ASSERT_OK(a);
    for (int w = 0; w < c.entries; w++) {
      v1::WorkerAdvertisement ad;
      ad.set_node_id(base::Sprintf("w%d", w));
      ad.set_boot_incarnation("boot");
      ad.set_sequence(1);
      ASSERT_OK((*a)->View()->Register(ad));
    }
    v1::PlacementLookupRequest req;
    for (int i = 0; i < c.ids; i++) req.add_segment_ids(base::Sprintf("seg-%d", i));
    EXPECT_EQ((*a)->LookupAnswersInline(req), c.inlined) << c.entries << " entries, " << c.ids << " IDs";
  }
  // With no turns at all, a large lookup could only wait for its deadline.
  EXPECT_GE(LargeLookupTurns(), 1);
}

// A large lookup runs with a long scheduler slice and gives its thread the
// kernel's default back once answered; a kernel that refuses the slice
// changes nothing of the answer.
TEST_F(AggregatorTest, ALargeLookupGivesItsThreadsSliceBack) {
  // Lifts the forced refusal when the test ends, also when a failed assertion returns early, so
  // that later tests in the process do not inherit it.
  struct clear {
    ~clear() { base::internal::RefuseThreadSlices(0); }
  } clearAtEnd;
  std::vector<v1::WorkerAdvertisement> ads;
  for (int w = 0; w < 4; w++) ads.push_back(Ad(base::Sprintf("w%d", w), 1));
  ASSERT_TRUE(Advertise(ads).ok());
  v1::PlacementLookupRequest req;
  // The inclusive bound gives kInlineLookupIDs + 1 segments, one too many for an inline answer
  // even with four workers.
  for (int i = 0; i <= kInlineLookupIDs; i++) req.add_segment_ids(base::Sprintf("seg-%d", i));
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    // The refusal stays in force once set, so the round without it has to run first.
    if (refused) base::internal::RefuseThreadSlices(EPERM);
    // A new thread for each round starts without anything the previous round left behind. Lookup
    // is called directly, not through the stub, because the slice belongs to the calling thread
    // and has to be read there before and after.
    std::thread([&] {
      const base::Duration before = base::ThreadSlice();
      auto snap = aggregator_->Lookup(base::Background(), req);
      ASSERT_OK(snap);
      // Four workers are fewer than the default bound of candidates, so each segment lists all
      // four.
      EXPECT_EQ(snap->candidates_size(), req.segment_ids_size() * 4);
      EXPECT_EQ(base::ThreadSlice(), before);
    }).join();
  }
}

// While every turn of the larger lookups is taken, a large lookup waits for
// one until its deadline and lookups of a few IDs are answered meanwhile; a
// turn given back lets a large one through.
TEST_F(AggregatorTest, LargeLookupsWaitForATurnSmallOnesNever) {
  std::vector<v1::WorkerAdvertisement> ads;
  for (int w = 0; w < 4; w++) ads.push_back(Ad(base::Sprintf("w%d", w), 1));
  ASSERT_TRUE(Advertise(ads).ok());
  std::vector<std::string> large, small{"a", "b", "c"};
  for (int i = 0; i <= kInlineLookupIDs; i++) large.push_back(base::Sprintf("seg-%d", i));

  // No lookup is running yet, so every turn is free and the count must equal LargeLookupTurns().
  const int turns = aggregatorTesting::TakeTurns(*aggregator_);
  EXPECT_EQ(turns, LargeLookupTurns());
  {
    grpc::ClientContext ctx;
    // Short because it is meant to expire: no turn can come free while the test holds them all.
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    v1::PlacementLookupRequest req;
    for (auto& id : large) req.add_segment_ids(id);
    v1::PlacementSnapshot snap;
    EXPECT_EQ(stub_->Lookup(&ctx, req, &snap).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Runs beside the small lookups below. Its own kWait deadline ends it in any case, so the
  // future's destructor, which waits for the task, returns even if an assertion leaves the test
  // early.
  auto waiting = std::async(std::launch::async, [&] { return Lookup(large); });
  for (int i = 0; i < 20; i++) {
    auto [st, snap] = Lookup(small);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(snap.candidates_size(), 3 * 4);
  }
  // A zero wait only polls: the large lookup must still be pending after twenty small ones were
  // answered.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  // A single turn is enough to let the one waiting lookup through.
  aggregatorTesting::GiveTurns(*aggregator_, 1);
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto [st, snap] = waiting.get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(snap.candidates_size(), static_cast<int>(large.size()) * 4);
  // Together with the one given above, this returns as many turns as were taken.
  aggregatorTesting::GiveTurns(*aggregator_, turns - 1);
}

TEST_F(AggregatorTest, RefusalsReachTheClient) {
  v1::WorkerAdvertisement bad = Ad("w", 1);
  // One byte passes the size checks of a filter, so the hash count, left at the protobuf default
  // of 0, is what gets refused. The message nests both sentinels, the advertisement's outside and
  // the summary's inside.
  bad.mutable_cache_summary()->set_filter_bits("\xff");
  grpc::Status st = Advertise({Ad("ok", 1), bad, Ad("after", 1)});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(),
            "placement: invalid worker advertisement: worker \"w\": placement: invalid cache membership summary: "
            "hash count 0 is outside [1,32]");
  EXPECT_EQ(aggregator_->View()->Tracked(), 1);  // the stream ended at the refusal

  // The message counts segments from zero, so segment 1 is the second ID of the request.
  auto [lst, snap] = Lookup({"a", ""});
  EXPECT_EQ(lst.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(lst.error_message(), "placement: invalid placement request: segment 1 has no identity");
}

// Bytes that are no advertisement end the stream with INVALID_ARGUMENT, not
// with OK as if the worker had closed it; what came before stays.
TEST_F(AggregatorTest, UndecodableAdvertisementIsAnError) {
  auto channel = grpc::CreateChannel(served_->addr(), grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  // The generated stub can send only well-formed messages, so the stream is built by hand on raw
  // byte buffers with the method's full path.
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(),
          grpc::internal::RpcMethod("/quorvantis.v1.PlacementService/Advertise",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          &ctx));
  auto write = [&](const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer b(&slice, 1);
    return stream->Write(b);
  };
  // A valid message goes first, so that the count at the end can show that it outlived the
  // failure.
  ASSERT_TRUE(write(Ad("ok", 1).SerializeAsString()));
  // Field 1 (node_id) said to be 127 bytes long, and nothing after it.
  (void)write(std::string("\x0a\x7f", 2));
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_EQ(st.error_message(), "rpc: undecodable stream message");
  EXPECT_EQ(aggregator_->View()->Tracked(), 1);
}

// A worker's stream stays open for the worker's life: more of them than the
// server has handler threads are all registered, lookups still answer, and
// a drain ends them at once rather than waiting for the workers to go.
TEST_F(AggregatorTest, MoreAdvertisingWorkersThanHandlerThreadsAreLearntAndADrainEndsTheirStreams) {
  // Six more streams than handler threads: if each open stream held a thread, the last six workers
  // would not be registered.
  const int workers = static_cast<int>(rpc::internal::Frame::poolBound()) + 6;
  // Held by pointer because a ClientContext cannot be moved and must outlive its call. Members are
  // destroyed in reverse order, so the stream goes before its context.
  struct open {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<v1::WorkerAdvertisement, v1::PlacementDirective>> stream;
  };
  std::vector<std::unique_ptr<open>> streams;
  for (int i = 0; i < workers; i++) {
    auto o = std::make_unique<open>();
    o->ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    o->stream = stub_->Advertise(&o->ctx);
    // The last ones have the most free slots: a lookup names them first.
    char node[16];
    // Zero padding makes name order match number order, which the comparison of tied workers below
    // depends on.
    std::snprintf(node, sizeof node, "w%03d", i);
    ASSERT_TRUE(o->stream->Write(Ad(node, i >= workers - 6 ? 9 : 1))) << node;
    streams.push_back(std::move(o));
  }
  const auto until = std::chrono::steady_clock::now() + kWait;
  // A successful Write does not mean that the server has handled the message, so the count is
  // polled.
  while (aggregator_->View()->Tracked() < workers && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(aggregator_->View()->Tracked(), workers);

  auto [st, snap] = Lookup({"seg"});
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> first;
  for (const auto& c : snap.candidates()) {
    // Only the first six are compared, since workers with one free slot may follow them.
    if (first.size() < 6) first.push_back(c.node_id());
  }
  std::vector<std::string> last;
  // These six tie at 9 free slots and are therefore expected in name order.
  for (int i = workers - 6; i < workers; i++) last.push_back(base::Sprintf("w%03d", i));
  EXPECT_EQ(first, last);

  // The drain does not wait for the workers: with an hour's grace it ends
  // each stream at once with the drain status.
  auto stop = std::async(std::launch::async, [&] { served_->Stop(std::chrono::hours(1)); });
  // Reads run while Stop is under way on the other thread; each returns false once the server has
  // ended that stream.
  for (auto& o : streams) {
    v1::PlacementDirective d;
    EXPECT_FALSE(o->stream->Read(&d));
    grpc::Status end = o->stream->Finish();
    EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(end.error_message(), "server is draining");
  }
  // Stop itself must return within kWait, far short of its hour of grace.
  EXPECT_EQ(stop.wait_for(kWait), std::future_status::ready);
}

// The call is refused although the client sends no message, so the refusal does not depend on what
// is exchanged.
TEST_F(AggregatorTest, ExchangeIsUnimplemented) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  auto stream = stub_->Exchange(&ctx);
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(),
            "placement: unimplemented placement form: cross-aggregator soft-state exchange is out of scope in this "
            "milestone");
}

}  // namespace
}  // namespace quorvantis::placement
