// Temporary placeholders until the real implementations land.
#include "repository/repository.h"

namespace holdrim::repository {
namespace {
std::unexpected<Error> NotYet() { return Fail("noch nicht verfügbar"); }
}  // namespace

int64_t Manifest::TotalChunkCount() const {
  int64_t n = 0;
  for (const auto& e : Entries) n += static_cast<int64_t>(e.Chunks.size());
  return n;
}
Status VerifyManifest(const Manifest&) { return NotYet(); }
Status Descriptor::Validate() const { return NotYet(); }
Duration Descriptor::RetentionPeriod() const { return Duration{0}; }
Duration Descriptor::MinimumRetentionPeriod() const { return Duration{0}; }

Result<LocalRepositoryPtr> Create(const Context&, std::string_view, logging::LoggerPtr, const CreateOptions&) {
  return NotYet();
}
Result<LocalRepositoryPtr> Open(const Context&, std::string_view, bool, logging::LoggerPtr) { return NotYet(); }
LocalRepository::~LocalRepository() = default;
Status LocalRepository::Close() { return {}; }
bool LocalRepository::Writable() const { return false; }
Result<bool> LocalRepository::HasChunk(const Context&, std::string_view) { return NotYet(); }
Result<StoredChunk> LocalRepository::WriteTransformedChunk(const Context&, std::string_view,
                                                           std::span<const std::byte>) {
  return NotYet();
}
Result<std::string> LocalRepository::StoredDigestOfChunk(const Context&, std::string_view) { return NotYet(); }
Result<std::vector<std::byte>> LocalRepository::ReadStoredChunk(const Context&, std::string_view,
                                                                std::string_view) {
  return NotYet();
}
Result<Manifest> LocalRepository::ReadManifest(const Context&, std::string_view) { return NotYet(); }
Result<std::unique_ptr<Writer>> LocalRepository::BeginBackup(const Context&, std::string_view) { return NotYet(); }
Result<repository::Catalog> LocalRepository::Catalog(const Context&) { return NotYet(); }
Result<std::vector<CatalogEntry>> LocalRepository::ListBackups(const Context&) { return NotYet(); }
Result<std::vector<std::byte>> LocalRepository::LoadOrCreateDataKey(const Context&, const SecretSealer&) {
  return NotYet();
}
Result<std::string> LocalRepository::DataKeyVersion() { return NotYet(); }

}  // namespace holdrim::repository
