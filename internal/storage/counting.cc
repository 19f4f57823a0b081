/*
 * Wraps an object store so that each store call adds to two sets of counters, one for the store
 * and one for the request found in the call's context. A countingCore owns the wrapped store and
 * the store-wide counts; the mixins, the final variant and the download bodies share it, while
 * upload bodies only borrow it for one call. NewCountingStore probes the store with dynamic_cast
 * and picks the class that inherits exactly the matching interfaces. A call is counted, then
 * forwarded, and bodies are wrapped so that their bytes count when read.
 */
#include "internal/storage/counting.h"

#include <type_traits>

namespace quorvantis::storage {

using Field = std::atomic<int64_t> ioCounterValues::*;

IOCounters ioCounterValues::snapshot() const {
  auto ld = [](const std::atomic<int64_t>& a) { return a.load(std::memory_order_relaxed); };
  // Filled by position, so the order here must follow the fields of IOCounters: all of them are
  // int64_t, and two swapped entries would compile and report each other's counts.
  return IOCounters{ld(puts),   ld(creates), ld(compareAndSwaps), ld(stats),  ld(fullGets),  ld(rangeGets),
                    ld(deletes), ld(lists),  ld(exists),          ld(sizes),  ld(bytesRead), ld(bytesWritten)};
}

void ioCounterValues::reset() {
  // An addition made meanwhile survives only if it lands after its own field was zeroed; a counter
  // left out of this list would keep its old value.
  for (Field f : {&ioCounterValues::puts, &ioCounterValues::creates, &ioCounterValues::compareAndSwaps,
                  &ioCounterValues::stats, &ioCounterValues::fullGets, &ioCounterValues::rangeGets,
                  &ioCounterValues::deletes, &ioCounterValues::lists, &ioCounterValues::exists,
                  &ioCounterValues::sizes, &ioCounterValues::bytesRead, &ioCounterValues::bytesWritten}) {
    (this->*f).store(0, std::memory_order_relaxed);
  }
}

IOCounters Snapshot(const IOCounter* c) { return c == nullptr ? IOCounters{} : c->Snapshot(); }

namespace {

// The context key: the address of this object, used by no other code.
struct ioCounterContextKey {};
const ioCounterContextKey kIOCounterKey{};

// What the context carries: the context's values are read-only, the counter
// is shared.
struct counterHolder {
  std::shared_ptr<IOCounter> counter;
};

// A borrowed pointer for counting within a call, while ctx holds the counter. Code that counts
// after the call returns needs the shared pointer from IOCounterFromContext instead.
IOCounter* counterIn(const base::Context& ctx) {
  const auto* h = ctx.ValueAs<counterHolder>(&kIOCounterKey);
  return h == nullptr ? nullptr : h->counter.get();
}

}  // namespace

std::pair<base::Context, std::shared_ptr<IOCounter>> WithIOCounter(const base::Context& ctx) {
  auto counter = std::make_shared<IOCounter>();
  auto holder = std::make_shared<const counterHolder>(counterHolder{counter});
  return {base::WithValue(ctx, &kIOCounterKey, std::move(holder)), std::move(counter)};
}

std::shared_ptr<IOCounter> IOCounterFromContext(const base::Context& ctx) {
  const auto* h = ctx.ValueAs<counterHolder>(&kIOCounterKey);
  return h == nullptr ? nullptr : h->counter;
}

namespace {

// The store-wide state that every variant and every body it hands out shares.
struct countingCore {
  explicit countingCore(std::shared_ptr<orbelkv::ObjectStore> s) : store(std::move(s)) {}
  // One member pointer picks the same field in both sets: a List under a request adds 1 to lists
  // in values and 1 to lists in the request's counter.
  void add(IOCounter* request, Field f, int64_t n) {
    (values.*f).fetch_add(n, std::memory_order_relaxed);
    if (request != nullptr) (request->values.*f).fetch_add(n, std::memory_order_relaxed);
  }
  std::shared_ptr<orbelkv::ObjectStore> store;
  ioCounterValues values;
};

// An upload body: counts the bytes the wrapped store reads from it.
class countingReader final : public base::Reader {
 public:
  // All three pointers are borrowed: the object lives on the stack of one upload call, so the
  // wrapped store must finish reading before it returns. r may be null here because callers then
  // hand on nullptr instead of this object.
  countingReader(base::Reader* r, countingCore* core, IOCounter* request)
      : reader_(r), core_(core), request_(request) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = reader_->Read(buf);
    // An error, end of input included, adds nothing, and each successful read adds what it
    // returned: reads of 4 and 6 bytes add 4, then 6.
    if (n && *n > 0) core_->add(request_, &ioCounterValues::bytesWritten, static_cast<int64_t>(*n));
    return n;
  }

 private:
  base::Reader* reader_;
  countingCore* core_;
  IOCounter* request_;
};

// A download body: counts the bytes read from it. It may outlive the call and
// the request, so it holds both counters.
class countingReadCloser final : public base::ReadCloser {
 public:
  countingReadCloser(std::unique_ptr<base::ReadCloser> r, std::shared_ptr<countingCore> core,
                     std::shared_ptr<IOCounter> request)
      : reader_(std::move(r)), core_(std::move(core)), request_(std::move(request)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = reader_->Read(buf);
    if (n && *n > 0) core_->add(request_.get(), &ioCounterValues::bytesRead, static_cast<int64_t>(*n));
    return n;
  }
  base::Error Close() override { return reader_->Close(); }

 private:
  std::unique_ptr<base::ReadCloser> reader_;
  std::shared_ptr<countingCore> core_;
  std::shared_ptr<IOCounter> request_;
};

using ReadResult = base::Result<std::unique_ptr<base::ReadCloser>>;

// A failed result goes back as it came, so the caller sees the wrapped store's own error. On
// success the body takes shared ownership of the core and the counter, since it is read after this
// call has returned.
ReadResult countedDownload(ReadResult r, const std::shared_ptr<countingCore>& core, const base::Context& ctx) {
  if (!r) return r;
  return std::make_unique<countingReadCloser>(std::move(*r), core, IOCounterFromContext(ctx));
}

// The abilities, each a mixin over the shared core; noAbility stands in for
// an ability the wrapped store lacks.
template <int>
struct noAbility {
  // Takes the core and ignores it, so that countingVariant can construct each base in the same
  // way. The int parameter keeps the empty bases distinct types: a class can't name one direct
  // base twice, as the variant with no abilities would otherwise do.
  noAbility(const std::shared_ptr<countingCore>&) {}
};

class rangeAbility : public orbelkv::RangeGetter {
 public:
  // NewCountingStore picks this mixin only after the same cast succeeded on the same store, so
  // rangeGetter_ is not null and RangeGet doesn't test it. The raw pointer stays valid because
  // core_ owns the store.
  explicit rangeAbility(const std::shared_ptr<countingCore>& core)
      : core_(core), rangeGetter_(dynamic_cast<orbelkv::RangeGetter*>(core->store.get())) {}
  ReadResult RangeGet(const base::Context& ctx, std::string_view key, int64_t off, int64_t n) override {
    core_->add(counterIn(ctx), &ioCounterValues::rangeGets, 1);
    return countedDownload(rangeGetter_->RangeGet(ctx, key, off, n), core_, ctx);
  }

 private:
  std::shared_ptr<countingCore> core_;
  orbelkv::RangeGetter* rangeGetter_;
};

class sizeAbility : public orbelkv::Sizer {
 public:
  explicit sizeAbility(const std::shared_ptr<countingCore>& core)
      : core_(core), sizer_(dynamic_cast<orbelkv::Sizer*>(core->store.get())) {}
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    core_->add(counterIn(ctx), &ioCounterValues::sizes, 1);
    return sizer_->Size(ctx, key);
  }

 private:
  std::shared_ptr<countingCore> core_;
  orbelkv::Sizer* sizer_;
};

class conditionalAbility : public orbelkv::contract::ConditionalObjectStore {
 public:
  explicit conditionalAbility(const std::shared_ptr<countingCore>& core)
      : core_(core), conditional_(dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(core->store.get())) {}
  base::Result<orbelkv::ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key,
                                                       std::string_view expected, base::Reader* r,
                                                       int64_t size) override {
    IOCounter* req = counterIn(ctx);
    core_->add(req, &ioCounterValues::compareAndSwaps, 1);
    countingReader body(r, core_.get(), req);
    // A null r is passed on as null and not as &body: the wrapped store then sees the missing body
    // itself, where a wrapper would hide it and its Read would go through a null pointer.
    return conditional_->CompareAndSwap(ctx, key, expected, r == nullptr ? nullptr : &body, size);
  }
  base::Result<orbelkv::ObjectMetadata> Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                               int64_t size) override {
    IOCounter* req = counterIn(ctx);
    core_->add(req, &ioCounterValues::creates, 1);
    countingReader body(r, core_.get(), req);
    return conditional_->Create(ctx, key, r == nullptr ? nullptr : &body, size);
  }
  base::Result<orbelkv::ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override {
    core_->add(counterIn(ctx), &ioCounterValues::stats, 1);
    return conditional_->Stat(ctx, key);
  }

 private:
  std::shared_ptr<countingCore> core_;
  orbelkv::contract::ConditionalObjectStore* conditional_;
};

// The counting store with the abilities <Range, Size, Conditional>.
template <bool Range, bool Size, bool Conditional>
class countingVariant final : public CountedObjectStore,
                              public std::conditional_t<Range, rangeAbility, noAbility<0>>,
                              public std::conditional_t<Size, sizeAbility, noAbility<1>>,
                              public std::conditional_t<Conditional, conditionalAbility, noAbility<2>> {
 public:
  // Each base copies the shared pointer to one core, so counts from the mixins and from the
  // methods below add up in one place. Inside this class core_ means its own member, which hides
  // the mixins' private ones.
  explicit countingVariant(const std::shared_ptr<countingCore>& core)
      : std::conditional_t<Range, rangeAbility, noAbility<0>>(core),
        std::conditional_t<Size, sizeAbility, noAbility<1>>(core),
        std::conditional_t<Conditional, conditionalAbility, noAbility<2>>(core),
        core_(core) {}

  base::Error Delete(const base::Context& ctx, std::string_view key) override {
    core_->add(counterIn(ctx), &ioCounterValues::deletes, 1);
    return core_->store->Delete(ctx, key);
  }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override {
    core_->add(counterIn(ctx), &ioCounterValues::exists, 1);
    return core_->store->Exists(ctx, key);
  }
  ReadResult Get(const base::Context& ctx, std::string_view key) override {
    core_->add(counterIn(ctx), &ioCounterValues::fullGets, 1);
    return countedDownload(core_->store->Get(ctx, key), core_, ctx);
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    core_->add(counterIn(ctx), &ioCounterValues::lists, 1);
    return core_->store->List(ctx, prefix);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override {
    IOCounter* req = counterIn(ctx);
    core_->add(req, &ioCounterValues::puts, 1);
    countingReader body(r, core_.get(), req);
    return core_->store->Put(ctx, key, r == nullptr ? nullptr : &body, size);
  }

  // Bodies handed out earlier share this core, so bytes read from them after a reset count toward
  // the new totals.
  void Reset() override { core_->values.reset(); }
  IOCounters Snapshot() const override { return core_->values.snapshot(); }

 private:
  std::shared_ptr<countingCore> core_;
};

// The eight variants by the abilities of the wrapped store.
using countingStore = countingVariant<false, false, false>;
using countingRangeOnlyStore = countingVariant<true, false, false>;
using countingSizeOnlyStore = countingVariant<false, true, false>;
using countingRangeStore = countingVariant<true, true, false>;
using countingConditionalStore = countingVariant<false, false, true>;
using countingRangeConditionalStore = countingVariant<true, false, true>;
using countingSizeConditionalStore = countingVariant<false, true, true>;
using countingRangeSizeConditionalStore = countingVariant<true, true, true>;

}  // namespace

std::shared_ptr<CountedObjectStore> NewCountingStore(std::shared_ptr<orbelkv::ObjectStore> store) {
  if (!store) return nullptr;
  const bool range = dynamic_cast<orbelkv::RangeGetter*>(store.get()) != nullptr;
  const bool size = dynamic_cast<orbelkv::Sizer*>(store.get()) != nullptr;
  const bool conditional = dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(store.get()) != nullptr;
  // Moves store away, so the casts above have to come first.
  auto core = std::make_shared<countingCore>(std::move(store));
  // One bit for each ability: a store with ranges and conditional calls but no sizes gives 4 | 1 =
  // 5. The default can only be 7, the store with all three.
  switch ((range ? 4 : 0) | (size ? 2 : 0) | (conditional ? 1 : 0)) {
    case 0: return std::make_shared<countingStore>(core);
    case 4: return std::make_shared<countingRangeOnlyStore>(core);
    case 2: return std::make_shared<countingSizeOnlyStore>(core);
    case 6: return std::make_shared<countingRangeStore>(core);
    case 1: return std::make_shared<countingConditionalStore>(core);
    case 5: return std::make_shared<countingRangeConditionalStore>(core);
    case 3: return std::make_shared<countingSizeConditionalStore>(core);
    default: return std::make_shared<countingRangeSizeConditionalStore>(core);
  }
}

}  // namespace quorvantis::storage
