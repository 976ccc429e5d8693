/*
 * Builds ordered JSON objects from the benchmark records, so members come out in the order they
 * are assigned. A result's object nests the machine's object plus two built locally for its data
 * and usage.
 */
#include "benchmark/json.h"

namespace holdrim::benchmark {

using nlohmann::ordered_json;

ordered_json ToJSON(const MachineProfile& m) {
  ordered_json j;
  j["operating_system"] = m.OperatingSystem;
  j["architecture"] = m.Architecture;
  j["logical_cpus"] = m.LogicalCPUs;
  // The two go_ members carry ProcessorLimit and the C++ compiler text; readers find them by these
  // names, so the names must stay.
  j["go_max_procs"] = m.ProcessorLimit;
  j["go_version"] = m.RuntimeVersion;
  // A missing member means no known limit, so readers must not expect it.
  if (m.MemoryLimitBytes != 0) j["memory_limit_bytes"] = m.MemoryLimitBytes;
  return j;
}

ordered_json ToJSON(const Result& r) {
  ordered_json data;
  data["description"] = r.Data.Description;
  data["total_bytes"] = r.Data.TotalBytes;
  data["file_count"] = r.Data.FileCount;
  data["compressible"] = r.Data.Compressible;
  ordered_json usage;
  usage["wall_clock_seconds"] = r.Usage.WallClockSeconds;
  usage["user_cpu_seconds"] = r.Usage.UserCPUSeconds;
  usage["system_cpu_seconds"] = r.Usage.SystemCPUSeconds;
  usage["peak_memory_bytes"] = r.Usage.PeakMemoryBytes;
  usage["allocated_bytes"] = r.Usage.AllocatedBytes;
  usage["garbage_collections"] = r.Usage.GarbageCollections;

  ordered_json j;
  j["scenario"] = r.ScenarioName;
  j["description"] = r.Description;
  j["machine"] = ToJSON(r.Machine);
  j["data"] = std::move(data);
  j["usage"] = std::move(usage);
  // Only raw counts are written; readers derive throughput themselves, as bytes_processed over
  // wall_clock_seconds.
  j["bytes_processed"] = r.BytesProcessed;
  j["bytes_stored"] = r.BytesStored;
  j["files_processed"] = r.FilesProcessed;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  j["measured_at"] = FormatRFC3339Nano(r.MeasuredAt);
  return j;
}

ordered_json ToJSON(const SkippedScenario& s) {
  ordered_json j;
  j["name"] = s.Name;
  j["reason"] = s.Reason;
  return j;
}

}  // namespace holdrim::benchmark
