// The storage of a repository in object storage (see storage_s3.h): the calls of Storage as S3 requests,
// writers that send their bytes in one PUT at their commit, readers that read in pieces of one version,
// removals of every version in a bucket that keeps them, and the cache of pack and index pieces.
#include "repository/storage_s3.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/text.h"

namespace holdrim::repository {

namespace {

using logging::A;

// A document is read in pieces of this size: a manifest or a journal in one GET, a large catalog in a few.
constexpr uint64_t kReadPiece = uint64_t{1} << 20;
// A ranged read that would need more pieces than this goes to the store as it is, past the cache: a large
// block, or an index file's samples and filter.
constexpr uint64_t kMaxCachedPieces = 2;

bool isTemporaryKey(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return last.starts_with(kTemporaryPrefix);
}

bool isPackKey(std::string_view key) {
  return key.starts_with("packs/");
}
bool isIndexKey(std::string_view key) {
  return key.starts_with("chunkindex/");
}

// The hex SHA-256 that names a pack or an index file, the body hash of its PUT; empty for other keys.
std::string contentNameOf(std::string_view key) {
  if (!isPackKey(key) && !isIndexKey(key)) return {};
  const size_t slash = key.rfind('/');
  const std::string_view last = key.substr(slash + 1);
  if (last.size() != 64 || !std::all_of(last.begin(), last.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return {};
  }
  return std::string(last);
}

// The store's error, recognised by IsNotExistError when the object is not there and by its EPERM when a
// retention refused a removal, as the errors of a local file would be.
Error withErrno(const Error& err, std::string_view key, int errnum) {
  return Error::WithCause(err.Text(), Join({err, ErrnoError(key, errnum)}));
}

Error storeError(const Error& err, std::string_view key) {
  if (Is(err, objectstore::ErrNotFound)) return withErrno(err, key, ENOENT);
  return err;
}

// Whether the store refused the request as a retention or a missing permission does (403 AccessDenied).
bool refusedAsProtected(const Error& err) {
  const auto* e = As<objectstore::S3Error>(err);
  return e && e->StatusCode == 403 && e->Code == "AccessDenied";
}

Status cancelled(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// Aligned pieces of objects whose content never changes, least recently used out first. A piece is fetched
// by the first thread that wants it; the others wait for its result. Failures are not kept.
class pieceCache {
 public:
  using Piece = std::shared_ptr<const ByteBuffer>;
  // Fetches `count` pieces from the piece at `first` on in one request: their bytes behind each other (fewer
  // where the object ends).
  using Fetch = std::function<Result<ByteBuffer>(uint64_t first, uint64_t count)>;
  // How many pieces to fetch together when the piece at `index` is missing (at least 1), told whether the
  // piece before it was fetched already (a reader going through the object in order).
  using Span = std::function<uint64_t(uint64_t index, bool previousFetched)>;

  // At most `wideFetches` requests of several pieces are on their way at once (what they hold is not yet
  // counted in the capacity); a miss beyond them fetches its one piece.
  pieceCache(uint64_t pieceBytes, uint64_t capacity, int wideFetches = 0)
      : pieceBytes_(pieceBytes), capacity_(capacity), wideFetches_(wideFetches) {}

  uint64_t pieceBytes() const { return pieceBytes_; }

  Result<Piece> Get(const std::string& key, uint64_t index, const Fetch& fetch, const Span& span = {}) {
    const slotKey id{key, index};
    std::shared_ptr<slot> s;
    // The slots this thread fetches: the piece wanted and those after it in the same request.
    std::vector<std::pair<uint64_t, std::shared_ptr<slot>>> mine;
    {
      std::unique_lock lock(mu_);
      auto it = slots_.find(id);
      if (it == slots_.end()) {
        const bool previous = index > 0 && (slots_.contains(slotKey{key, index - 1}) || seen(key, index - 1));
        const uint64_t count =
            span && wideInFlight_ < wideFetches_ ? std::max<uint64_t>(span(index, previous), 1) : 1;
        s = std::make_shared<slot>();
        slots_.emplace(id, s);
        mine.emplace_back(index, s);
        // The request covers the pieces after it up to the first one that is here or on its way already.
        for (uint64_t i = index + 1; i < index + count && !slots_.contains(slotKey{key, i}); ++i) {
          auto next = std::make_shared<slot>();
          slots_.emplace(slotKey{key, i}, next);
          mine.emplace_back(i, next);
        }
        if (mine.size() > 1) ++wideInFlight_;
      } else {
        s = it->second;
        if (s->done && s->data) lru_.splice(lru_.begin(), lru_, s->lru);
      }
    }
    if (mine.empty()) {
      std::unique_lock lock(mu_);
      s->ready.wait(lock, [&] { return s->done; });
      if (s->data) return s->data;
      return Fail(*s->failure);
    }
    Result<ByteBuffer> fetched = fetch(index, mine.size());
    std::unique_lock lock(mu_);
    if (mine.size() > 1) --wideInFlight_;
    if (!fetched) {
      for (auto& [i, m] : mine) {
        m->done = true;
        m->failure = fetched.error();
        slots_.erase(slotKey{key, i});
        m->ready.notify_all();
      }
      return Fail(fetched.error());
    }
    Piece out;
    const ByteBuffer& bytes = *fetched;
    for (size_t k = 0; k < mine.size(); ++k) {
      auto& [i, m] = mine[k];
      const uint64_t from = std::min<uint64_t>(k * pieceBytes_, bytes.size());
      const uint64_t to = std::min<uint64_t>(from + pieceBytes_, bytes.size());
      m->done = true;
      if (k > 0 && from == to) {
        // Past the object's end: no piece there.
        m->failure = Error("das objekt endet vor diesem stück");
        slots_.erase(slotKey{key, i});
        m->ready.notify_all();
        continue;
      }
      m->data = mine.size() == 1
                    ? std::make_shared<const ByteBuffer>(std::move(*fetched))
                    : std::make_shared<const ByteBuffer>(bytes.begin() + from, bytes.begin() + to);
      lru_.push_front(slotKey{key, i});
      m->lru = lru_.begin();
      held_ += m->data->size();
      m->ready.notify_all();
      if (k == 0) out = m->data;
    }
    remember(key, index + mine.size() - 1);
    while (held_ > capacity_ && !lru_.empty()) {
      auto victim = slots_.find(lru_.back());
      lru_.pop_back();
      if (victim == slots_.end()) continue;
      held_ -= victim->second->data->size();
      slots_.erase(victim);
    }
    return out;
  }

  // Lets the pieces of a removed object go.
  void Forget(std::string_view key) {
    std::lock_guard lock(mu_);
    for (auto it = slots_.lower_bound(slotKey{std::string(key), 0});
         it != slots_.end() && it->first.first == key;) {
      if (it->second->done && it->second->data) {
        held_ -= it->second->data->size();
        lru_.erase(it->second->lru);
        it = slots_.erase(it);
      } else {
        ++it;  // being fetched: its fetcher keeps it
      }
    }
  }

 private:
  using slotKey = std::pair<std::string, uint64_t>;

  // The last pieces fetched, a few of them, so that a reader that goes on in order is seen as such even
  // when the piece before left the cache already.
  bool seen(const std::string& key, uint64_t index) const {
    return std::find(recent_.begin(), recent_.end(), slotKey{key, index}) != recent_.end();
  }
  void remember(const std::string& key, uint64_t index) {
    if (recent_.size() >= 16) recent_.pop_front();
    recent_.emplace_back(key, index);
  }

  struct slot {
    bool done = false;
    Piece data;
    std::optional<Error> failure;
    std::condition_variable ready;
    std::list<slotKey>::iterator lru;
  };

  const uint64_t pieceBytes_;
  const uint64_t capacity_;
  const int wideFetches_;
  std::mutex mu_;
  int wideInFlight_ = 0;
  std::map<slotKey, std::shared_ptr<slot>> slots_;
  std::list<slotKey> lru_;  // completed pieces, most recently used first
  uint64_t held_ = 0;
  std::deque<slotKey> recent_;
};

class s3Storage;

class s3Writer final : public ObjectWriter {
 public:
  s3Writer(s3Storage& storage, std::string prefix, PutOptions options)
      : storage_(storage), prefix_(std::move(prefix)), options_(std::move(options)) {}
  ~s3Writer() override { Abort(); }

  Status Write(std::span<const std::byte> data) override {
    if (state_ != state::open) return Fail(closedError());
    if (buffer_.size() + data.size() > objectstore::kMaxPutBytes) {
      state_ = state::failed;
      return Fail(fmt::format("die datei unter {} würde größer als die {} byte, die ein PUT tragen kann",
                              Quote(prefix_), objectstore::kMaxPutBytes));
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

  int64_t Size() const override { return static_cast<int64_t>(buffer_.size()); }

  Status Commit(const Context& ctx, std::string_view key) override;

  void Abort() override {
    if (state_ == state::committed || state_ == state::aborted) return;
    state_ = state::aborted;
    buffer_ = {};
  }

 private:
  enum class state { open, failed, committed, aborted };
  Error closedError() const {
    return Error(fmt::format(
        "die datei unter {} nimmt keine daten mehr an: sie wurde schon abgeschlossen oder verworfen",
        Quote(prefix_)));
  }

  s3Storage& storage_;
  const std::string prefix_;
  const PutOptions options_;
  ByteBuffer buffer_;
  state state_ = state::open;
};

// An object read from its start in pieces, every piece after the first only from the same version.
class s3Reader final : public ObjectReader {
 public:
  s3Reader(std::shared_ptr<objectstore::Client> client, std::string key, objectstore::GetResult first)
      : client_(std::move(client)),
        key_(std::move(key)),
        etag_(std::move(first.ETag)),
        size_(first.ObjectSize),
        piece_(std::move(first.Body)) {}

  Result<size_t> Read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return size_t{0};
    if (at_ == piece_.size()) {
      if (offset_ + piece_.size() >= size_) return size_t{0};
      offset_ += piece_.size();
      at_ = 0;
      piece_.clear();
      objectstore::GetOptions next;
      next.Range = objectstore::ByteRange{offset_, kReadPiece};
      next.IfMatch = etag_;
      auto got = client_->GetObject(Context::Background(), key_, next);
      if (!got) {
        if (Is(got.error(), objectstore::ErrChanged) || Is(got.error(), objectstore::ErrNotFound)) {
          return Fail(Wrap(storeError(got.error(), key_), "die datei {} wurde während des lesens ersetzt: %w",
                           Quote(key_)));
        }
        return Fail(got.error());
      }
      piece_ = std::move(got->Body);
      if (piece_.empty()) return size_t{0};
    }
    const size_t n = std::min(buffer.size(), piece_.size() - at_);
    std::memcpy(buffer.data(), piece_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::shared_ptr<objectstore::Client> client_;
  const std::string key_;
  const std::string etag_;
  const uint64_t size_;
  ByteBuffer piece_;
  uint64_t offset_ = 0;  // of piece_ in the object
  size_t at_ = 0;        // read of piece_
};

class s3Storage final : public Storage {
 public:
  s3Storage(std::shared_ptr<objectstore::Client> client, logging::LoggerPtr logger)
      : client_(std::move(client)),
        logger_(logger ? std::move(logger) : logging::Discard()),
        packs_(kPackPieceBytes, kPackCacheBytes, kPackWindowFetches),
        indexes_(kIndexPieceBytes, kIndexCacheBytes) {}

  const std::shared_ptr<objectstore::Client>& client() const { return client_; }

  std::string Location() const override { return client_->location().Text(); }
  bool IsLocal() const override { return false; }
  WriteConcurrency PreferredWriteConcurrency() const override {
    return {kObjectStoreParallelCommits, kObjectStoreOpenPacks};
  }
  // A bucket that keeps versions (every bucket with object lock) would keep a second version, which a
  // retention may hold; in any other bucket a PUT of the same bytes under the same name changes nothing.
  bool LooksBeforeStoringNamedContent(const Context& ctx) override {
    auto versioned = versioning(ctx);
    return !versioned || *versioned;
  }

  Result<std::string> Get(const Context& ctx, std::string_view key, size_t limit) override {
    if (auto st = check(ctx, key); !st) return Fail(st.error());
    objectstore::GetOptions options;
    // One byte beyond the limit tells a larger object without fetching it.
    if (limit < objectstore::kMaxPutBytes) options.Range = objectstore::ByteRange{0, uint64_t{limit} + 1};
    auto got = client_->GetObject(ctx, key, options);
    if (!got) return Fail(storeError(got.error(), key));
    if (got->ObjectSize > limit || got->Body.size() > limit) {
      return Fail(fmt::format("die datei {} ist größer als die erlaubten {} byte", Quote(key), limit));
    }
    return std::string(reinterpret_cast<const char*>(got->Body.data()), got->Body.size());
  }

  Result<std::unique_ptr<ObjectReader>> Open(const Context& ctx, std::string_view key) override {
    if (auto st = check(ctx, key); !st) return Fail(st.error());
    objectstore::GetOptions options;
    options.Range = objectstore::ByteRange{0, kReadPiece};
    auto first = client_->GetObject(ctx, key, options);
    if (!first) return Fail(storeError(first.error(), key));
    return std::unique_ptr<ObjectReader>(
        std::make_unique<s3Reader>(client_, std::string(key), std::move(*first)));
  }

  Status GetRange(const Context& ctx, std::string_view key, int64_t offset, size_t length,
                  ByteBuffer& out) override {
    if (auto st = check(ctx, key); !st) return st;
    if (offset < 0) return Fail(fmt::format("die leseposition {} in {} ist negativ", offset, Quote(key)));
    out.clear();
    if (length == 0) return {};
    pieceCache* cache = isPackKey(key) ? &packs_ : isIndexKey(key) ? &indexes_ : nullptr;
    const auto begin = static_cast<uint64_t>(offset);
    const uint64_t end = begin + length;
    if (cache != nullptr) {
      const uint64_t p = cache->pieceBytes();
      const uint64_t first = begin / p;
      const uint64_t last = (end - 1) / p;
      if (last - first + 1 <= kMaxCachedPieces) {
        const std::string name(key);
        out.reserve(length);
        for (uint64_t i = first; i <= last; ++i) {
          auto fetch = [&](uint64_t from, uint64_t count) -> Result<ByteBuffer> {
            objectstore::GetOptions options;
            options.Range = objectstore::ByteRange{from * p, count * p};
            auto got = client_->GetObject(ctx, name, options);
            if (!got) return Fail(storeError(got.error(), name));
            return std::move(got->Body);
          };
          auto piece = cache == &packs_ ? cache->Get(name, i, fetch,
                                                     [this](uint64_t index, bool previousFetched) {
                                                       return packSpan(index, previousFetched);
                                                     })
                                        : cache->Get(name, i, fetch);
          if (!piece) return Fail(piece.error());
          const uint64_t pieceStart = i * p;
          const uint64_t from = std::max(begin, pieceStart) - pieceStart;
          const uint64_t to = std::min<uint64_t>(end - pieceStart, (*piece)->size());
          if (from < to) out.insert(out.end(), (*piece)->begin() + from, (*piece)->begin() + to);
          if ((*piece)->size() < p) break;  // the object ends in this piece
        }
        return {};
      }
    }
    objectstore::GetOptions options;
    options.Range = objectstore::ByteRange{begin, length};
    auto got = client_->GetObject(ctx, key, options);
    if (!got) return Fail(storeError(got.error(), key));
    out = std::move(got->Body);
    return {};
  }

  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override {
    if (auto st = check(ctx, key); !st) return Fail(st.error());
    auto head = client_->Head(ctx, key);
    if (!head) return Fail(storeError(head.error(), key));
    return ObjectInfo{std::string(key), static_cast<int64_t>(head->Size), head->LastModified};
  }

  Status Put(const Context& ctx, std::string_view key, std::span<const std::byte> data,
             const PutOptions& options) override {
    if (auto st = check(ctx, key); !st) return st;
    return put(ctx, key, data, options, {});
  }

  // The PUT of Put and of a writer's Commit; `contentSHA256` when the caller knows the body's hash.
  Status put(const Context& ctx, std::string_view key, std::span<const std::byte> data,
             const PutOptions& options, std::string contentSHA256) {
    objectstore::PutOptions put;
    put.IfNoneMatch = options.Exclusive;
    put.ContentSHA256 = std::move(contentSHA256);
    std::optional<Error> unprotected;
    if (options.Protect) {
      if (options.RetainUntil) {
        put.RetainUntil = options.RetainUntil;
      } else {
        unprotected = Error(
            "im objektspeicher schützt eine datei nur eine aufbewahrungsfrist, und für sie wurde keine "
            "angegeben");
      }
    }
    auto done = client_->Put(ctx, key, data, put);
    if (!done && put.RetainUntil) {
      // A bucket without object lock takes no retention: the file is written all the same, and the caller
      // hears why it is not protected.
      const auto* e = As<objectstore::S3Error>(done.error());
      if (e && (e->StatusCode == 400 || e->StatusCode == 501) && e->Code != "XAmzContentSHA256Mismatch" &&
          e->Code != "BadDigest") {
        unprotected = done.error();
        put.RetainUntil.reset();
        done = client_->Put(ctx, key, data, put);
      }
    }
    if (!done) {
      if (options.Exclusive && Is(done.error(), objectstore::ErrAlreadyExists)) {
        return Fail(Wrap(ErrObjectExists, "%w: {}", key));
      }
      return Fail(storeError(done.error(), key));
    }
    if (unprotected && options.ProtectionFailed) options.ProtectionFailed(key, *unprotected);
    if (!options.Exclusive && !done->VersionID.empty()) removeEarlierVersions(ctx, key, done->VersionID);
    return {};
  }

  Result<std::unique_ptr<ObjectWriter>> Create(const Context& ctx, std::string_view prefix,
                                               const PutOptions& options) override {
    if (auto st = cancelled(ctx); !st) return Fail(st.error());
    const size_t slash = prefix.rfind('/');
    if (slash != std::string_view::npos) {
      if (auto st = ValidateKey(prefix.substr(0, slash)); !st) return Fail(st.error());
    }
    return std::unique_ptr<ObjectWriter>(std::make_unique<s3Writer>(*this, std::string(prefix), options));
  }

  Status Delete(const Context& ctx, std::string_view key) override {
    if (auto st = check(ctx, key, true); !st) return st;
    if (isPackKey(key)) packs_.Forget(key);
    if (isIndexKey(key)) indexes_.Forget(key);
    auto versioned = versioning(ctx);
    if (!versioned) return Fail(versioned.error());
    if (!*versioned) {
      if (auto st = client_->Delete(ctx, key); !st) return Fail(deleteError(st.error(), key));
      return {};
    }
    // Every version goes, so that nothing is left behind a delete marker.
    std::vector<std::string> versions;
    auto listed = client_->ListVersions(ctx, key, [&](const objectstore::ObjectVersion& v) -> Status {
      if (v.Key == key) versions.push_back(v.VersionID);
      return {};
    });
    if (!listed) return Fail(listed.error());
    for (const auto& v : versions) {
      if (auto st = client_->Delete(ctx, key, v); !st) return Fail(deleteError(st.error(), key));
    }
    return {};
  }

  Status Unprotect(const Context& ctx, std::string_view key) override {
    if (auto st = check(ctx, key, true); !st) return st;
    auto head = client_->Head(ctx, key);
    if (!head) {
      if (Is(head.error(), objectstore::ErrNotFound)) return {};
      return Fail(head.error());
    }
    const TimePoint now = head->ServerTime ? std::max(*head->ServerTime, Now()) : Now();
    if (head->RetainUntil && *head->RetainUntil > now) {
      return Fail(withErrno(
          Error(fmt::format("die aufbewahrungsfrist ({}) von {} läuft erst am {} ab; bis dahin lässt der "
                            "objektspeicher niemanden es löschen",
                            head->RetentionMode.empty() ? "object lock" : head->RetentionMode, Quote(key),
                            FormatRFC3339(*head->RetainUntil))),
          key, EPERM));
    }
    return {};
  }

  Status List(const Context& ctx, std::string_view prefix,
              const std::function<Status(const ObjectInfo&)>& each) override {
    return list(ctx, prefix, false, each);
  }

  Status ListTemporary(const Context& ctx, std::string_view prefix,
                       const std::function<Status(const ObjectInfo&)>& each) override {
    return list(ctx, prefix, true, each);
  }

  // How many pieces of a pack a missing one brings along. A reader that goes through packs in order (a
  // restore of a whole tree) gets the rest of a pack's window in one GET: at the first piece it reads in
  // order, and from then on at the start of every pack, until it reads out of order again (a restore of a
  // few files, a look at one block), when a miss brings its piece alone.
  uint64_t packSpan(uint64_t index, bool previousFetched) {
    if (index > 0) inOrder_.store(previousFetched, std::memory_order_relaxed);
    if (!inOrder_.load(std::memory_order_relaxed)) return 1;
    // The windows are aligned, so that a pack of a window's size comes in one GET.
    return kPackWindowPieces - index % kPackWindowPieces;
  }

  void forgetPieces(std::string_view key) {
    if (isPackKey(key)) packs_.Forget(key);
    if (isIndexKey(key)) indexes_.Forget(key);
  }

 private:
  Status check(const Context& ctx, std::string_view key, bool allowTemporary = false) const {
    if (auto st = cancelled(ctx); !st) return st;
    return ValidateKey(key, allowTemporary);
  }

  Error deleteError(const Error& err, std::string_view key) const {
    if (refusedAsProtected(err)) return withErrno(err, key, EPERM);
    return storeError(err, key);
  }

  // Whether the bucket keeps versions; asked once.
  Result<bool> versioning(const Context& ctx) {
    std::lock_guard lock(versioningMu_);
    if (versioned_) return *versioned_;
    auto v = client_->BucketVersioning(ctx);
    if (!v) return Fail(Wrap(v.error(), "ob der bucket versionen aufbewahrt, liess sich nicht erfragen: %w"));
    versioned_ = *v;
    return *v;
  }

  // After a replacement in a bucket that keeps versions: the earlier versions of the key go. A version a
  // retention still holds stays (it is a file no write ever replaces: a pack stored twice); failures are
  // only noted, since the file itself is written.
  void removeEarlierVersions(const Context& ctx, std::string_view key, const std::string& current) {
    std::vector<std::string> earlier;
    auto listed = client_->ListVersions(ctx, key, [&](const objectstore::ObjectVersion& v) -> Status {
      if (v.Key == key && v.VersionID != current) earlier.push_back(v.VersionID);
      return {};
    });
    if (!listed) {
      logger_->Debug("frühere fassungen liessen sich nicht auflisten",
                     {A("objekt", key), A("grund", listed.error())});
      return;
    }
    for (const auto& v : earlier) {
      if (auto st = client_->Delete(ctx, key, v); !st) {
        logger_->Debug("eine frühere fassung liess sich nicht entfernen",
                       {A("objekt", key), A("grund", st.error())});
      }
    }
  }

  Status list(const Context& ctx, std::string_view prefix, bool temporary,
              const std::function<Status(const ObjectInfo&)>& each) {
    if (auto st = cancelled(ctx); !st) return st;
    return client_->ListAll(ctx, prefix, [&](const objectstore::ObjectInfo& o) -> Status {
      // Keys a sync tool may leave ("dir/" markers) or that no storage of ours would take are passed over.
      if (o.Key.ends_with('/')) return {};
      if (isTemporaryKey(o.Key) != temporary) return {};
      if (!ValidateKey(o.Key, temporary)) return {};
      return each(ObjectInfo{o.Key, static_cast<int64_t>(o.Size), o.LastModified});
    });
  }

  std::shared_ptr<objectstore::Client> client_;
  logging::LoggerPtr logger_;
  pieceCache packs_;
  pieceCache indexes_;
  std::mutex versioningMu_;
  std::optional<bool> versioned_;
  std::atomic<bool> inOrder_{false};
};

Status s3Writer::Commit(const Context& ctx, std::string_view key) {
  if (state_ != state::open) return Fail(closedError());
  if (auto st = cancelled(ctx); !st) return st;
  if (auto st = ValidateKey(key); !st) return st;
  if (!key.starts_with(prefix_)) {
    return Fail(fmt::format("der name {} beginnt nicht mit {}, für das die datei angelegt wurde", Quote(key),
                            Quote(prefix_)));
  }
  state_ = state::failed;  // until the PUT succeeded; then only Abort is left
  PutOptions options = options_;
  options.Exclusive = false;
  if (auto st = storage_.put(ctx, key, std::span<const std::byte>(buffer_.data(), buffer_.size()), options,
                             contentNameOf(key));
      !st) {
    return st;
  }
  state_ = state::committed;
  buffer_ = {};
  return {};
}

}  // namespace

Result<double> ParseRequestRate(std::string_view text) {
  std::string_view number = TrimSpace(text);
  if (number.ends_with("/s")) number.remove_suffix(2);
  double rate = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), rate);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !(rate > 0) ||
      !std::isfinite(rate)) {
    return Fail(fmt::format("{} ist keine anzahl von anfragen je sekunde (zum beispiel 100/s)", Quote(text)));
  }
  return rate;
}

bool IsObjectStoreLocation(std::string_view location) {
  const std::string lower = ToLowerASCII(TrimSpace(location).substr(0, 10));
  return lower.starts_with("s3://") || lower.starts_with("s3+http://");
}

Result<StoragePtr> OpenObjectStorage(std::string_view location, const ObjectStoreSettings& settings,
                                     logging::LoggerPtr logger) {
  auto parsed = objectstore::ParseLocation(location);
  if (!parsed) return Fail(parsed.error());
  const objectstore::EnvLookup env =
      settings.Environment ? settings.Environment : objectstore::ProcessEnvironment();
  auto credentials = objectstore::CredentialsFromEnvironment(env);
  if (!credentials) return Fail(credentials.error());
  objectstore::ClientOptions options = settings.Client;
  options.Location = *parsed;
  options.Credentials = std::move(*credentials);
  if (options.Region.empty()) options.Region = objectstore::RegionFromEnvironment(env);
  if (!settings.CAFile.empty()) options.CAFile = settings.CAFile;
  if (!settings.FingerprintSHA256.empty()) options.TLSFingerprintSHA256 = settings.FingerprintSHA256;
  if (settings.RequestsPerSecond > 0) options.RequestsPerSecond = settings.RequestsPerSecond;
  auto client = objectstore::NewClient(logger, options);
  if (!client) return Fail(client.error());
  return NewS3Storage(std::move(*client), std::move(logger));
}

StoragePtr NewS3Storage(std::shared_ptr<objectstore::Client> client, logging::LoggerPtr logger) {
  return std::make_shared<s3Storage>(std::move(client), std::move(logger));
}

std::shared_ptr<objectstore::Client> ObjectStoreClientOf(const Storage& storage) {
  if (const auto* s3 = dynamic_cast<const s3Storage*>(&storage)) return s3->client();
  return nullptr;
}

std::optional<objectstore::RequestCounts> RequestCountsOf(const Storage& storage) {
  if (auto client = ObjectStoreClientOf(storage)) return client->Counts();
  return std::nullopt;
}

}  // namespace holdrim::repository
