/*
 * Builds what guest backup and restore tests run against: a cluster table with sealed credentials,
 * a repository written by the backup engine, and the HTTP answers of a Proxmox VE node.
 * CreateClusterTable must run before InsertCluster and ClusterColumn, and MakeGuestBackup before
 * DamageOneChunk or RepeatDiskImageChunks, which alter the finished repository in place.
 * InstallRestoreAPI registers mostly fixed answers. VzdumpNode registers handlers that share one
 * mutex-guarded state: POST vzdump plays a whole task at once, and later requests read back its
 * stored status, log and files.
 */
#include "hypervisor/guest_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "backupengine/engine.h"
#include "database/postgres_server.h"
#include "platform/database/database.h"
#include "providers/proxmox/client.h"
#include "repository/internal/format.h"
#include "repository/local.h"

namespace holdrim::testing {

namespace fs = std::filesystem;

namespace {

// Produces PostgreSQL's hex input form for bytea: a backslash and x, then two lowercase digits per
// byte, high half first. The byte 0x0A becomes 0a; no bytes leave just the prefix, which
// PostgreSQL reads as an empty value.
std::string hexOf(std::span<const std::byte> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\\x";
  for (auto b : bytes) {
    out += digits[static_cast<unsigned>(b) >> 4];
    out += digits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

// Returns the ciphertext as a quoted SQL literal. The key version is not part of it, so
// InsertCluster writes 'v1' beside it, and that must stay the version TestSecretStore encrypts
// with.
std::string sealed(std::string_view plain) {
  auto s = TestSecretStore()->Encrypt({reinterpret_cast<const std::byte*>(plain.data()), plain.size()});
  EXPECT_TRUE(s);
  return "'" + hexOf(s->Sealed) + "'";
}

// Doubles single quotes, so O'Neil becomes 'O''Neil'. Backslashes pass through unchanged, which
// relies on PostgreSQL's default of standard-conforming strings.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A reader that owns its bytes.
class OwningReader final : public Reader {
 public:
  explicit OwningReader(std::vector<std::byte> data) : data_(std::move(data)), reader_(data_) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return reader_.Read(buf); }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is built from the already filled data_.
  std::vector<std::byte> data_;
  MemoryReader reader_;
};

backupengine::BackupSource fileSource(const std::string& path, std::vector<std::byte> data) {
  backupengine::BackupSource s;
  s.Path = path;
  s.EntryType = "file";
  // Has to be taken before `data` is moved into the reader below, since the moved-from vector no
  // longer tells the size.
  s.SizeBytes = static_cast<int64_t>(data.size());
  s.Mode = "0600";
  s.Reader = std::make_shared<OwningReader>(std::move(data));
  return s;
}

}  // namespace

// Each call builds a new store from the same fixed key, so a value sealed through one instance can
// be opened through another. The version in the ring and the one passed as current must agree.
crypto::LocalSecretStorePtr TestSecretStore() {
  crypto::SecretKeyRing ring;
  ring["v1"] = std::vector<std::byte>(32, std::byte{7});
  return crypto::NewLocalSecretStore(ring, "v1").value();
}

// Has to change together with the key in TestSecretStore; otherwise a process configured with this
// text could not open the rows sealed here.
std::string TestEncryptionKeysVariable() {
  return "v1:BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
}

// Dropping first discards the rows of earlier tests. ExecuteAsSuperuser reports success as an
// empty string. A failed ASSERT leaves only this function, so the calling test goes on with the
// failure recorded.
void CreateClusterTable() {
  ASSERT_EQ(ExecuteAsSuperuser(R"(
      DROP TABLE IF EXISTS proxmox_clusters;
      CREATE TABLE proxmox_clusters (
        id uuid PRIMARY KEY, name text NOT NULL, api_endpoint text NOT NULL, api_token_id text NOT NULL,
        tls_fingerprint text, backup_storage_id text NOT NULL, archive_transport text NOT NULL,
        archive_mount_roots jsonb NOT NULL DEFAULT '{}', ssh_username text, ssh_port integer,
        ssh_host_fingerprints jsonb NOT NULL DEFAULT '{}', keep_archive_on_node boolean NOT NULL DEFAULT false,
        status text NOT NULL DEFAULT 'unknown', last_error text, last_seen_at timestamptz,
        last_discovery_at timestamptz, created_at timestamptz NOT NULL DEFAULT now(),
        updated_at timestamptz NOT NULL DEFAULT now(), api_token_ciphertext bytea NOT NULL,
        api_token_key_version text NOT NULL, ssh_private_key_ciphertext bytea, ssh_private_key_version text);
    )"),
            "");
}

// The values must keep the order of the column list. Empty optional texts and port 0 become NULL,
// and the SSH key and its version are NULL together. Columns not listed, such as last_error or
// created_at, take the table's defaults. The ID must be a valid UUID text, as the id column
// rejects anything else, including an empty one.
void InsertCluster(const ClusterRow& r) {
  const std::string sql =
      "INSERT INTO proxmox_clusters (id, name, api_endpoint, api_token_id, tls_fingerprint, "
      "backup_storage_id, "
      "archive_transport, archive_mount_roots, ssh_username, ssh_port, ssh_host_fingerprints, "
      "keep_archive_on_node, status, api_token_ciphertext, api_token_key_version, "
      "ssh_private_key_ciphertext, "
      "ssh_private_key_version) VALUES (" +
      literal(r.ID) + ", " + literal(r.Name) + ", " + literal(r.APIEndpoint) + ", " + literal(r.APITokenID) +
      ", " + (r.TLSFingerprint.empty() ? "NULL" : literal(r.TLSFingerprint)) + ", " +
      literal(r.BackupStorageID) + ", " + literal(r.ArchiveTransport) + ", " +
      literal(r.ArchiveMountRootsJSON) + ", " + (r.SSHUsername.empty() ? "NULL" : literal(r.SSHUsername)) +
      ", " + (r.SSHPort == 0 ? "NULL" : std::to_string(r.SSHPort)) + ", " +
      literal(r.SSHHostFingerprintsJSON) + ", " + (r.KeepArchiveOnNode ? "true" : "false") + ", " +
      literal(r.Status) + ", " + sealed(r.APITokenSecret) + ", 'v1', " +
      (r.SSHPrivateKey.empty() ? "NULL, NULL" : sealed(r.SSHPrivateKey) + ", 'v1'") + ")";
  ASSERT_EQ(ExecuteAsSuperuser(sql), "");
}

// `column` goes into the statement as SQL, so an expression works as well as a name, while `id` is
// bound as a parameter. The cast to text lets one function read columns of different types. A
// failed query also gives nullopt, but it records a test failure, which a NULL does not.
std::optional<std::string> ClusterColumn(const std::string& id, const std::string& column) {
  database::ConnectionPool pool(
      database::PoolSettings{SharedPostgresServer().Config().ConnectionString(), 1, std::chrono::minutes(1)});
  auto row = pool.QueryRow(Context::Background(),
                           "SELECT (" + column + ")::text FROM proxmox_clusters WHERE id = $1",
                           {database::Text(id)});
  pool.Close();
  EXPECT_TRUE(row) << row.error().Text();
  if (!row) return std::nullopt;
  return row->Columns[0];
}

// Returns a value, so it checks with EXPECT and not ASSERT. If the repository can't be created,
// the result still carries the path, the identifier and the image, and the test is marked as
// failed.
GuestBackup MakeGuestBackup(const std::string& directory, const std::string& backupID,
                            const std::string& configurationJSON, size_t imageSize, bool encrypt,
                            std::optional<backupengine::ChunkerOptions> chunking, int formatVersion) {
  GuestBackup out;
  out.RepositoryPath = directory + "/repo";
  out.BackupID = backupID;
  // The fixed seed makes the image reproducible: the same size gives the same bytes on each run.
  std::mt19937_64 rng(42);
  out.DiskImage.resize(imageSize);
  for (size_t i = 0; i < imageSize; i += 8) {
    const uint64_t word = rng();
    // The last word is cut to what is left. With an image of 20 bytes the copies are 8, 8 and 4
    // bytes long.
    std::memcpy(out.DiskImage.data() + i, &word, std::min<size_t>(8, imageSize - i));
  }

  repository::CreateOptions created;
  created.FormatVersion = formatVersion;
  auto repo = repository::Create(Context::Background(), out.RepositoryPath, nullptr, created);
  EXPECT_TRUE(repo) << repo.error().Text();
  if (!repo) return out;
  backupengine::BackupOptions o;
  o.BackupID = backupID;
  o.Encrypt = encrypt;
  o.WorkerCount = 2;
  o.Chunking = chunking.value_or(
      backupengine::ChunkerOptions{.MinimumSize = 4096, .MaximumSize = 32768, .BoundaryMask = 0x3FFF});
  o.CreatedByVersion = "test";
  o.Source.SourceType = "proxmox-guest";
  o.Source.SourceID = "qemu/100";
  o.Source.SourceName = "web";
  std::vector<std::byte> document(
      reinterpret_cast<const std::byte*>(configurationJSON.data()),
      reinterpret_cast<const std::byte*>(configurationJSON.data()) + configurationJSON.size());
  auto engine = backupengine::NewEngine(*repo, TestSecretStore(), nullptr);
  // The document is moved into its source, but the image is copied, so the caller still gets
  // DiskImage to compare restored data with.
  auto result = engine.Backup(Context::Background(),
                              {fileSource("guest/configuration.json", std::move(document)),
                               fileSource("guest/disk-image.vma", out.DiskImage)},
                              o);
  EXPECT_TRUE(result) << result.error().Text();
  (void)(*repo)->Close();
  return out;
}

// The arguments are pasted in without JSON escaping, so they must hold no quotes or backslashes.
// An empty archive name leaves the key out altogether instead of writing an empty value.
std::string GuestConfigurationJSON(const std::string& guestID, const std::string& archiveName) {
  std::string doc = R"({"guest_id":")" + guestID + R"(","cluster_name":"labor",)";
  if (!archiveName.empty()) doc += R"("archive_volume_name":")" + archiveName + R"(",)";
  doc +=
      R"("metadata":{"guest_id":")" + guestID +
      R"(","raw_configuration":{"name":"web","memory":"2048"}},"disks":[],"captured_at":"2026-12-01T02:00:00Z","zusatz":1})";
  return doc;
}

void DamageOneChunk(const std::string& repositoryPath) {
  fs::path largest;
  uintmax_t size = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(repositoryPath) / "chunks")) {
    // The strict comparison passes over empty files and keeps the first of several equally large
    // ones, in whatever order the directory is walked.
    if (e.is_regular_file() && e.file_size() > size) {
      size = e.file_size();
      largest = e.path();
    }
  }
  ASSERT_FALSE(largest.empty());
  // Adds write permission for the owner in case the chunk file is stored read-only.
  fs::permissions(largest, fs::perms::owner_write, fs::perm_options::add);
  std::fstream f(largest, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(size / 2));
  char c = 0;
  f.read(&c, 1);
  // The read moved the position on by one, so it is set back to the same byte; a file stream also
  // needs a seek between reading and writing. For a chunk of 1000 bytes both seeks go to offset
  // 500.
  f.seekp(static_cast<std::streamoff>(size / 2));
  // XOR with a nonzero value changes the byte whatever it was, for example 0x00 to 0x5A. Doing it
  // again brings the old value back, so a second call that picks the same chunk undoes the damage.
  c = static_cast<char>(c ^ 0x5A);
  f.write(&c, 1);
}

void InstallRestoreAPI(ProxmoxTestServer& server, const std::string& storagePath,
                       const std::string& tokenSecret, bool guestRunning, const std::string& node) {
  // Among the answers registered here, this is the one that checks the credentials. The header
  // must end in "=" and the secret; including the "=" keeps a longer secret with the same ending
  // from matching. The length is tested first so that the subtraction can't wrap around.
  server.on("GET", "/version", [tokenSecret](const RecordedRequest& r) {
    const std::string expected = "=" + tokenSecret;
    if (r.authorization.size() < expected.size() ||
        r.authorization.compare(r.authorization.size() - expected.size(), expected.size(), expected) != 0) {
      return Reply{401, R"({"data":null,"message":"authentication failure"})"};
    }
    return Data(R"({"version":"8.2.4","release":"8.2","repoid":"faa83925"})");
  });
  server.on("GET", "/nodes", {Data(R"([{"node":")" + node + R"(","status":"online"}])")});
  // Fixed when the answers are installed: later requests, such as creating a guest, don't change
  // the reported state.
  const std::string state = guestRunning ? "running" : "stopped";
  server.on("GET", "/cluster/resources?type=vm",
            {Data(R"([{"type":"qemu","vmid":100,"node":")" + node + R"(","name":"web","status":")" + state +
                  R"("}])")});
  const std::string base = "/nodes/" + node;
  server.on("GET", base + "/qemu/100/status/current",
            {Data(R"({"status":")" + state + R"(","qmpstatus":")" + state + R"("})")});
  server.on("GET", base + "/storage/backup/status",
            {Data(R"({"path":")" + storagePath + R"(","type":"dir","active":1})")});
  // The identifier depends only on the node and the guest number, so the answer to POST and the
  // status paths registered below agree without shared state.
  const auto upid = [node](const std::string& id) {
    return "UPID:" + node + ":00001A2B:0012F3A4:6769A1B2:qmrestore:" + id + ":root@pam!holdrim:";
  };
  server.on("POST", base + "/qemu", [upid](const RecordedRequest& r) {
    const auto vmid = r.form.find("vmid");
    return Data("\"" + upid(vmid == r.form.end() ? std::string("0") : vmid->second) + "\"");
  });
  // Only these guest numbers have a task status and accept a configuration update. A test that
  // restores to another number needs it added here, as its POST would name a task without a status
  // answer.
  for (const std::string id : {"100", "101", "900"}) {
    server.on(
        "GET", base + "/tasks/" + proxmox::EscapePathSegment(upid(id)) + "/status",
        {Data(R"({"status":"stopped","exitstatus":"OK","type":"qmrestore","node":")" + node + R"("})")});
    server.on("PUT", base + "/qemu/" + id + "/config", {Data("null")});
  }
  // Removing a staged archive really removes the file, as Proxmox VE does; any name of the storage.
  server.onPrefix("DELETE", base + "/storage/backup/content/", [storagePath](const RecordedRequest& r) {
    // The volume arrives as one escaped path segment. From backup%3Abackup%2Fx.vma the loop makes
    // backup%3Abackup/x.vma, and the part after the last slash, x.vma, is the file in the dump
    // directory. Other escapes stay as they are.
    std::string volume = r.path.substr(r.path.rfind('/') + 1);
    for (size_t at; (at = volume.find("%2F")) != std::string::npos;) volume.replace(at, 3, "/");
    // With an error code the removal doesn't throw, so a file that is already gone gets the same
    // answer.
    std::error_code ec;
    fs::remove(fs::path(storagePath) / "dump" / volume.substr(volume.rfind('/') + 1), ec);
    return Data("null");
  });
}

// A list of 3 chunks with `times` 3 becomes 9; with 1 or less it stays as it is. The file is
// rewritten only after decoding and sealing have succeeded, so a failure before that leaves the
// old manifest in place.
void RepeatDiskImageChunks(const std::string& repositoryPath, const std::string& backupID, int times) {
  const fs::path file = fs::path(repositoryPath) / "manifests" / (backupID + ".manifest.json");
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto manifest = repository::decodeManifest(text);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  for (auto& e : manifest->Entries) {
    if (e.Path != "guest/disk-image.vma") continue;
    // A copy is needed because a vector must not insert a range of its own elements, and because
    // the list grows with each round.
    const auto once = e.Chunks;
    for (int i = 1; i < times; ++i) e.Chunks.insert(e.Chunks.end(), once.begin(), once.end());
  }
  // Sealing must follow the change and precede the encoding, so that the seal covers the longer
  // chunk list.
  ASSERT_TRUE(repository::sealManifest(*manifest));
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << repository::encodeManifest(*manifest);
}

// Escaping turns the slash inside the volume identifier into part of one segment, which gives the
// form that the DELETE answer of InstallRestoreAPI takes apart.
std::string RemoveArchiveTarget(const std::string& volumeID, const std::string& node) {
  return "/nodes/" + node + "/storage/backup/content/" + proxmox::EscapePathSegment(volumeID);
}

}  // namespace holdrim::testing

namespace holdrim::testing {

// The registered handlers hold this through a shared pointer, so it outlives the VzdumpNode if the
// server still answers. start and taskRequest lock `mu` themselves; content does not and expects
// its caller to hold it, since the mutex isn't recursive.
struct VzdumpNode::State {
  struct task {
    std::string status = "running";
    std::string exit;
    std::vector<std::string> lines;
    std::string partialFile;  // removed when the task is stopped
  };
  std::mutex mu;
  std::string storagePath;
  std::string node;
  // Stays in force for all following tasks until SetNext changes it; a finished task doesn't reset
  // it.
  DumpTask next = DumpTask::Succeeds;
  std::chrono::milliseconds startDelay{0};
  std::string archiveFile;
  VMAArchiveOptions archive;
  // Counts every start, including tasks that write nothing. The task identifier, the archive name
  // and the archive seed derive from it.
  int count = 0;
  std::map<std::string, task> tasks;  // by the identifier escaped as a path segment
  std::string lastArchive;
  // Set only by a task that writes an archive. One that writes none clears lastArchive but leaves
  // these options alone.
  VMAArchiveOptions lastOptions;
  std::string lastTask;

  std::string dump() const { return storagePath + "/dump"; }

  // The archives of qemu/100 in the dump directory, as the storage's content lists them.
  std::string content() const {
    // Sorted below because a directory is walked in no particular order. A missing dump directory
    // sets the error code and yields an empty list, and the partial .dat files don't pass the name
    // filter.
    std::vector<std::pair<std::string, uintmax_t>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dump(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("vzdump-qemu-100-") && (name.ends_with(".vma") || name.ends_with(".tar"))) {
        found.emplace_back(name, e.file_size(ec));
      }
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& [name, size] : found) {
      out += (out.empty() ? "" : ",") + std::string(R"({"volid":"backup:backup/)") + name +
             R"(","format":"vma","content":"backup","vmid":100,"ctime":1767322800,"size":)" +
             std::to_string(size) + "}";
    }
    return "[" + out + "]";
  }

  // Decides the whole course of the task before answering: log, end state and files exist by the
  // time the caller learns the identifier. Only RunsUntilStopped leaves a task that is still
  // running.
  Reply start(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    ++count;
    // The first task gets 01 in both places. The counter wraps at 256, so the 257th start would
    // get the identifier of the first and replace its entry.
    const std::string upid =
        fmt::format("UPID:{}:0000AB{:02X}:00ABCDEF:6769A1{:02X}:vzdump:100:root@pam!holdrim:", node,
                    count % 256, count % 256);
    // Minutes and seconds come from the counter: start 1 gives 03_00_01, start 61 gives 03_01_01.
    // Sorting by name therefore gives the order of the starts.
    const std::string name =
        fmt::format("vzdump-qemu-100-2026_01_02-03_{:02d}_{:02d}.vma", count / 60, count % 60);
    fs::create_directories(dump());
    const auto field = [&](const std::string& key) {
      auto it = r.form.find(key);
      return it == r.form.end() ? std::string() : it->second;
    };
    task t;
    t.lines = {"INFO: starting new backup job: vzdump " + field("vmid") + " --storage " + field("storage") +
                   " --mode " + field("mode") + " --compress " + field("compress") + " --remove " +
                   field("remove") + " --node " + node,
               "INFO: Starting Backup of VM 100 (qemu)",
               "INFO: Backup started at 2026-01-02 03:00:00",
               "INFO: status = stopped",
               "INFO: backup mode: " + field("mode"),
               "INFO: ionice priority: 7",
               "INFO: VM Name: web",
               "INFO: include disk 'scsi0' 'local-lvm:vm-100-disk-0' 32G"};
    // `named` is what the log claims and `writes` is whether an archive appears. They are kept
    // apart so that the log can contradict the directory.
    std::string named = dump() + "/" + name;
    bool writes = true;
    switch (next) {
      case DumpTask::Succeeds:
      case DumpTask::NamesNoArchive:
        break;
      case DumpTask::NamesOutsidePath:
        named = "/etc/pve/" + name;
        break;
      case DumpTask::NamesExisting: {
        writes = false;
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dump(), ec)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        // Chosen before this task writes anything. In an empty directory the log keeps the new
        // name, although no such file is created.
        named = names.empty() ? named : names.front();
        break;
      }
      case DumpTask::Fails:
      case DumpTask::RunsUntilStopped:
        writes = false;
        break;
    }
    if (next != DumpTask::NamesNoArchive) t.lines.push_back("INFO: creating vzdump archive '" + named + "'");
    t.lines.push_back("INFO: starting kvm to execute backup task");
    // Adds 20 lines, from 5% with 80 MiB in 1s to 100% with 1600 MiB in 20s. A successful log that
    // names its archive has 34 lines, so a reader with smaller pages has to ask more than once.
    for (int p = 5; p <= 100; p += 5) {
      t.lines.push_back(fmt::format("INFO: {:3d}% ({} MiB of 32.0 GiB) in {}s, read: 1.0 GiB/s, write: 0 B/s",
                                    p, p * 16, p / 5));
    }
    if (next == DumpTask::Fails) {
      t.lines.push_back("ERROR: Backup of VM 100 failed - vma_queue_write: write error - Broken pipe");
      t.lines.push_back("INFO: Failed at 2026-01-02 03:00:21");
      t.lines.push_back("INFO: Backup job finished with errors");
      t.lines.push_back("TASK ERROR: job errors");
      t.status = "stopped";
      t.exit = "job errors";
    } else if (next == DumpTask::RunsUntilStopped) {
      // Replaces the four characters of ".vma". The status keeps its default "running" and the log
      // gets no closing line until a DELETE arrives.
      t.partialFile = dump() + "/" + name.substr(0, name.size() - 4) + ".dat";
      std::ofstream(t.partialFile) << "halb";
    } else {
      t.lines.push_back("INFO: Finished Backup of VM 100 (00:00:20)");
      t.lines.push_back("INFO: Backup finished at 2026-01-02 03:00:20");
      t.lines.push_back("INFO: Backup job finished successfully");
      t.lines.push_back("TASK OK");
      t.status = "stopped";
      t.exit = "OK";
    }
    lastArchive.clear();
    if (writes) {
      VMAArchiveOptions o = archive;
      // A different seed for each start, so that a test can tell the archives of two tasks apart
      // by their bytes.
      o.ArchiveSeed = archive.ArchiveSeed + static_cast<uint64_t>(count);
      lastArchive = dump() + "/" + name;
      lastOptions = o;
      if (archiveFile.empty()) {
        WriteVMAArchiveFile(lastArchive, o);
      } else {
        // A link avoids copying the file, and removing it from the dump directory leaves the
        // original in place. Both paths must lie on the same file system, otherwise this throws.
        fs::create_hard_link(archiveFile, lastArchive);
      }
    }
    tasks[proxmox::EscapePathSegment(upid)] = std::move(t);
    lastTask = upid;
    Reply reply = Data("\"" + upid + "\"");
    // The wait is handed to the reply and not slept here, where it would hold the mutex and block
    // the requests about this task.
    reply.delayMs = static_cast<int>(startDelay.count());
    return reply;
  }

  // GET .../tasks/<task>/status or .../log?start=S&limit=L, and DELETE .../tasks/<task>.
  Reply taskRequest(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    const std::string prefix = "/nodes/" + node + "/tasks/";
    std::string rest = r.target.substr(prefix.size());
    // The identifier ends at the first slash or question mark. What remains is "/status",
    // "/log?start=0&limit=50" or, for a DELETE, nothing. It is compared in escaped form, as the
    // map's keys are.
    const std::string id = rest.substr(0, rest.find_first_of("/?"));
    auto it = tasks.find(id);
    if (it == tasks.end()) return Reply{404, R"({"data":null,"message":"no such task"})"};
    task& t = it->second;
    rest = rest.substr(id.size());
    // Stopping takes effect at once: the partial file is gone and the end state is set before the
    // answer, so the next status request sees it.
    if (r.method == "DELETE") {
      if (!t.partialFile.empty()) fs::remove(t.partialFile);
      t.lines.push_back("INFO: received signal - terminate process");
      t.lines.push_back("TASK ERROR: interrupted by signal");
      t.status = "stopped";
      t.exit = "interrupted by signal";
      return Data("null");
    }
    if (rest == "/status") {
      return Data(R"({"status":")" + t.status + R"(","exitstatus":")" + t.exit +
                  R"(","type":"vzdump","node":")" + node + R"("})");
    }
    // Reads a number from the query; std::stoi stops at the first character that isn't a digit, so
    // "start=10&limit=5" gives 10 for start. Anything that isn't "/status" is answered as a log
    // request.
    const auto number = [&](const std::string& key, int otherwise) {
      const size_t at = rest.find(key + "=");
      return at == std::string::npos ? otherwise : std::stoi(rest.substr(at + key.size() + 1));
    };
    const int from = number("start", 0);
    const int limit = number("limit", 50);
    nlohmann::json lines = nlohmann::json::array();
    for (int n = from; n < std::min<int>(from + limit, static_cast<int>(t.lines.size())); ++n) {
      lines.push_back({{"n", n + 1}, {"t", t.lines[static_cast<size_t>(n)]}});
    }
    return Data(lines.dump());
  }
};

VzdumpNode::VzdumpNode(ProxmoxTestServer& server, const std::string& storagePath, const std::string& node)
    : state_(std::make_shared<State>()) {
  state_->storagePath = storagePath;
  state_->node = node;
  state_->archive.DiskBytes = 4 << 20;
  const std::string base = "/nodes/" + node;
  // The handlers capture this copy and not `this`, so they don't depend on the VzdumpNode object
  // staying alive.
  auto state = state_;
  server.on("GET", base + "/qemu/100/config", {Data(kVzdumpGuestConfigurationJSON)});
  // Both nodes list the same directory, as nodes sharing one storage would.
  for (const std::string& n : {node, std::string("pve2")}) {
    server.on("GET", "/nodes/" + n + "/storage/backup/content?content=backup&vmid=100",
              [state](const RecordedRequest&) {
                std::lock_guard lock(state->mu);
                return Data(state->content());
              });
  }
  server.on("GET", "/nodes/pve2/storage/backup/status",
            {Data(R"({"path":")" + storagePath + R"(","type":"dir","active":1})")});
  // The answer is no task identifier and nothing is started, so neither the counter nor the
  // directory changes.
  server.on("POST", "/nodes/pve2/vzdump", {Data("\"OK\"")});
  server.on("POST", base + "/vzdump", [state](const RecordedRequest& r) { return state->start(r); });
  server.onPrefix("GET", base + "/tasks/",
                  [state](const RecordedRequest& r) { return state->taskRequest(r); });
  server.onPrefix("DELETE", base + "/tasks/",
                  [state](const RecordedRequest& r) { return state->taskRequest(r); });
}

void VzdumpNode::SetNext(DumpTask task) {
  std::lock_guard lock(state_->mu);
  state_->next = task;
}

void VzdumpNode::SetArchiveFile(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->archiveFile = path;
}

void VzdumpNode::SetStartDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->startDelay = delay;
}

void VzdumpNode::SetArchive(const VMAArchiveOptions& archive) {
  std::lock_guard lock(state_->mu);
  state_->archive = archive;
}

std::string VzdumpNode::LastArchive() const {
  std::lock_guard lock(state_->mu);
  return state_->lastArchive;
}

// Works from the saved options, not from the file on disk. Before any task has written an archive
// these are the default options.
std::vector<std::byte> VzdumpNode::LastArchiveBytes() const {
  std::lock_guard lock(state_->mu);
  return MakeVMAArchive(state_->lastOptions);
}

// Unescaped, unlike the keys of the task map, and empty before the first start.
std::string VzdumpNode::LastTask() const {
  std::lock_guard lock(state_->mu);
  return state_->lastTask;
}

}  // namespace holdrim::testing
