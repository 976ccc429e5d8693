// Task tracking against the HTTPS test server: identifiers, how an exit status is judged, polling with the
// observer, the failed task with and without its log, the time limit and the caller's cancellation.
#include "providers/proxmox/task.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/proxmox/internal/task_identifier.h"
#include "providers/proxmox_test_server.h"

namespace holdrim::proxmox {
namespace {

using holdrim::testing::Data;
using holdrim::testing::ProxmoxTestServer;
using holdrim::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the task-waiting client against a scripted HTTPS server and judges what it returns, what
// it asked for and how it slept. The first tests need no server: they check identifier parsing,
// the verdict on a status and the text of a failure. The rest share the WaitTest fixture, where
// replies are registered under a method and path, the last one answering any further request, and
// wait() runs the client while the statuses the observer sees collect in seen and the poll sleeps
// in waits. Both vectors keep growing within a test, so a test that waits several times clears
// those it checks before each round.
constexpr const char* kTask = "UPID:pve1:0000ABCD:0012F3A4:6769A1B2:qmrestore:108:root@pam!holdrim:";
// The task identifier as one path segment: ":" and "@" stay, "!" is escaped.
constexpr const char* kStatusPath =
    "/nodes/pve1/tasks/UPID:pve1:0000ABCD:0012F3A4:6769A1B2:qmrestore:108:root@pam%21holdrim:/status";
// The query belongs to the key under which log replies are registered. Its limit of 25 comes back
// below as the largest number of lines a failure carries.
constexpr const char* kLogPath =
    "/nodes/pve1/tasks/UPID:pve1:0000ABCD:0012F3A4:6769A1B2:qmrestore:108:root@pam%21holdrim:/"
    "log?limit=25&start=0";

// An empty exit leaves the exitstatus member out altogether, as for a task that still runs, rather
// than sending an empty text. Both arguments go into the JSON unescaped, so they must hold no
// quotes or backslashes.
Reply statusReply(const std::string& status, const std::string& exit = "") {
  std::string data = R"({"status":")" + status +
                     R"(","type":"qmrestore","node":"pve1","starttime":1734960562,"upid":")" + kTask + "\"";
  if (!exit.empty()) data += R"(,"exitstatus":")" + exit + "\"";
  return Data(data + "}");
}

TEST(TaskIdentifier, Parts) {
  // The pieces between the colons are picked by position: "pve1" follows the prefix, "qmrestore"
  // and "108" are the sixth and seventh pieces.
  auto parts = parseTaskIdentifier(kTask);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->Node, "pve1");
  EXPECT_EQ(parts->TaskType, "qmrestore");
  EXPECT_EQ(parts->TaskObject, "108");

  // The node part goes into a path: a dot segment is no node.
  for (const std::string bad :
       {"UPID:pve1:1:2:3:qmstart:108", "upid:pve1:1:2:3:qmstart:108:root@pam:", "", "108",
        "UPID:..:1:2:3:qmstart:108:root@pam:", "UPID::1:2:3:qmstart:108:root@pam:"}) {
    // The first bad identifier stops after the object and lacks the user, the second has its
    // prefix in lower case; the last two are complete but name ".." and nothing as the node.
    auto got = parseTaskIdentifier(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // Is compares the kind of error, which callers branch on; the text is checked separately
    // because it must quote the input that was refused.
    EXPECT_TRUE(Is(got.error(), ErrMalformedTaskIdentifier));
    EXPECT_EQ(got.error().Text(),
              "die aufgabenkennung von proxmox hat eine unerwartete gestalt: \"" + bad + "\"");
  }
}

TEST(TaskStatusJudgement, ExitStatuses) {
  struct Case {
    std::string status, exit;
    bool finished, successful, warnings;
  };
  // The form of the exit status decides, not the number in it: "WARNINGS: 0" still counts as a
  // success with warnings, while a missing number, trailing words or another letter case make it a
  // failure. The last two rows show that "OK" means nothing unless the status is exactly
  // "stopped".
  const std::vector<Case> cases = {
      {"stopped", "OK", true, true, false},
      {"stopped", "OK (warnings: 2)", true, true, true},
      {"stopped", "WARNINGS: 3", true, true, true},
      {"stopped", "WARNINGS: 0", true, true, true},
      {"stopped", "WARNINGS: ", true, false, false},
      {"stopped", "WARNINGS: 3 und mehr", true, false, false},
      {"stopped", "warnings: 3", true, false, false},
      {"stopped", "ok", true, false, false},
      {"stopped", "unable to restore VM 108 - no space left", true, false, false},
      {"stopped", "", true, false, false},
      {"running", "OK", false, false, false},
      {"Stopped", "OK", false, false, false},
  };
  for (const auto& c : cases) {
    TaskStatus s;
    s.Status = c.status;
    s.ExitStatus = c.exit;
    EXPECT_EQ(s.IsFinished(), c.finished) << c.status << " " << c.exit;
    EXPECT_EQ(s.IsSuccessful(), c.successful) << c.status << " " << c.exit;
    EXPECT_EQ(s.HasWarnings(), c.warnings) << c.status << " " << c.exit;
  }
}

TEST(TaskFailedErrorText, WithAndWithoutLog) {
  // The empty last member is the log tail. Without lines the text ends after the exit status, and
  // the heading for the log is left out too.
  TaskFailedError e{kTask, "qmrestore", "command failed", {}};
  EXPECT_EQ(e.Text(),
            std::string("die proxmox-aufgabe ") + kTask + " (qmrestore) scheiterte: command failed");
  // Each log line goes on a line of its own, indented by two spaces, and no line break follows the
  // last one.
  e.LogTail = {"restore vma archive", "error: no space"};
  EXPECT_EQ(e.Text(),
            std::string("die proxmox-aufgabe ") + kTask +
                " (qmrestore) scheiterte: command failed\nLetzte Protokollzeilen:\n  restore vma archive\n"
                "  error: no space");
}

TEST(TaskFailedErrorText, WordsFromTheNodeAreShownEscaped) {
  // The explicit length of 9 keeps the whole "null\0byte" (4 + 1 + 4 characters); built from the
  // literal alone, the string would end at the zero byte and the test would miss it. Expected are
  // visible escapes for the carriage return and the control characters, so the only real line
  // breaks in the text are those the error puts there itself.
  TaskFailedError e{
      kTask, "qmrestore", "fehler\x1b[2J", {"zeile\reins\x1b]0;titel\x07", std::string("null\0byte", 9)}};
  EXPECT_EQ(e.Text(), std::string("die proxmox-aufgabe ") + kTask +
                          " (qmrestore) scheiterte: fehler\\x1b[2J\nLetzte Protokollzeilen:\n"
                          "  zeile\\reins\\x1b]0;titel\\x07\n  null\\x00byte");
}

// GoogleTest builds a new fixture for each test, so every test starts with a server without
// replies and with empty records. The client is declared after the server and is therefore
// destroyed before it.
class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    o.BaseURL = server.url();
    o.APITokenID = "root@pam!holdrim";
    o.APITokenSecret = "geheim";
    o.TLSFingerprintSHA256 = server.fingerprint();
    // One retry means that a request which keeps failing is sent twice, which the count of 2 in
    // RequestsThatFailOrNeverHappen relies on.
    o.MaximumRetries = 1;
    auto c = NewClient(logging::Discard(), o);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test uses a null
    // client.
    ASSERT_TRUE(c.has_value());
    client = *c;
    // Retries follow at once, so a test of a failing server does not sit through the client's real
    // pauses.
    client->setRetryWaitForTesting([](const Context&, Duration) -> Status { return {}; });
    // Poll sleeps are recorded and last a millisecond, still ended early by the context.
    client->setTaskPollWaitForTesting([this](const Context& ctx, Duration d) {
      // The duration the client asked for is recorded before the short sleep, so a test can check
      // intervals of seconds without waiting for them.
      waits.push_back(d);
      return ctx.Wait(std::chrono::milliseconds(1));
    });
  }

  // Zero for the interval selects the client's default, and zero for the limit does not end the
  // wait at once.
  TaskWaitResult wait(const Context& ctx, Duration interval = Duration::zero(),
                      Duration limit = Duration::zero()) {
    return client->WaitForTask(ctx, kTask, interval, limit, [this](const TaskStatus& s) {
      // Status and exit status are joined by a slash; a running task has no exit status and shows
      // up as "running/".
      seen.push_back(s.Status + "/" + s.ExitStatus);
    });
  }

  ProxmoxTestServer server;
  std::shared_ptr<Client> client;
  std::vector<Duration> waits;
  std::vector<std::string> seen;
  const Context ctx = Context::Background();
};

TEST_F(WaitTest, PollsUntilStoppedAtTheInterval) {
  server.on("GET", kStatusPath,
            {statusReply("running"), statusReply("running"), statusReply("stopped", "OK")});
  auto r = wait(ctx);
  // GoogleTest evaluates the streamed text only when the check fails, and then there is an error
  // to read; on success Err is empty and is not touched.
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  ASSERT_TRUE(r.Last.has_value());
  EXPECT_EQ(r.Last->ExitStatus, "OK");
  EXPECT_EQ(r.Last->TaskType, "qmrestore");
  EXPECT_EQ(r.Last->NodeName, "pve1");
  EXPECT_EQ(r.Last->StartTime, 1734960562);
  // The observer also gets the final status, not just those that keep the wait going.
  EXPECT_THAT(seen, ElementsAre("running/", "running/", "stopped/OK"));
  // An interval of 0 means the default of 2 s.
  EXPECT_THAT(waits, ElementsAre(Duration(std::chrono::seconds(2)), Duration(std::chrono::seconds(2))));
  EXPECT_EQ(server.count("GET", kStatusPath), 3u);

  waits.clear();
  seen.clear();
  // Registering the path again replaces the replies that were used up, so this second wait starts
  // with a running task once more.
  server.on("GET", kStatusPath, {statusReply("running"), statusReply("stopped", "WARNINGS: 2")});
  r = wait(ctx, std::chrono::milliseconds(250));
  EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_TRUE(r.Last->HasWarnings());
  EXPECT_THAT(waits, ElementsAre(Duration(std::chrono::milliseconds(250))));
  EXPECT_EQ(server.count("GET", kLogPath), 0u);  // a success with warnings reads no log
}

TEST_F(WaitTest, AlreadyStoppedNeedsOneRequestAndNoSleep) {
  server.on("GET", kStatusPath, {statusReply("stopped", "OK")});
  auto r = wait(ctx);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(waits.empty());
  // This counts requests to every path, so it also shows that a successful task has no log
  // fetched.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WaitTest, FailedTaskCarriesItsLogExcerpt) {
  struct Case {
    std::string name;
    Reply log;
    std::vector<std::string> tail;
  };
  // Blank log lines are dropped and the others trimmed at both ends. When the log cannot be had,
  // because of a 403 or because its data is an object instead of a list, the tail is merely empty:
  // the task's own failure is still what gets reported.
  const std::vector<Case> cases = {
      {"log with blank lines",
       Data(R"([{"n":1,"t":"restore vma archive: zstd -q -d -c /mnt/x.vma.zst"},{"n":2,"t":"   "},)"
            R"({"n":3,"t":"  error: no space left on device  "},{"n":4,"t":""}])"),
       {"restore vma archive: zstd -q -d -c /mnt/x.vma.zst", "error: no space left on device"}},
      {"log refused", Reply{403, R"({"data":null})"}, {}},
      {"log of the wrong shape", Data(R"({"n":1})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    server.on("GET", kStatusPath, {statusReply("running"), statusReply("stopped", "no space left")});
    server.on("GET", kLogPath, {c.log});
    auto r = wait(ctx, std::chrono::milliseconds(1));
    ASSERT_TRUE(r.Err.has_value());
    // As looks for an error of this type and gives null when there is none, so it must be checked
    // before its members are read.
    const TaskFailedError* failed = As<TaskFailedError>(*r.Err);
    ASSERT_NE(failed, nullptr) << r.Err->Text();
    EXPECT_EQ(failed->TaskIdentifier, kTask);
    EXPECT_EQ(failed->TaskType, "qmrestore");
    EXPECT_EQ(failed->ExitStatus, "no space left");
    EXPECT_EQ(failed->LogTail, c.tail);
    // The heading must appear exactly when there are lines to put under it.
    EXPECT_EQ(r.Err->Text().find("Letzte Protokollzeilen") != std::string::npos, !c.tail.empty());
    // The observer saw the final status before it was judged; the last status comes back with the error.
    EXPECT_THAT(seen, ElementsAre("running/", "stopped/no space left"));
    ASSERT_TRUE(r.Last.has_value());
    EXPECT_EQ(r.Last->ExitStatus, "no space left");
  }
}

TEST_F(WaitTest, AServerIgnoringTheLimitGetsNoMoreLinesIn) {
  std::string lines = "[";
  // The doubled braces are fmt's way of writing single ones, so the first entry reads
  // {"n":1,"t":"zeile 1"}; the comma goes in front of every entry but the first.
  for (int i = 1; i <= 1000; ++i)
    lines += (i > 1 ? "," : "") + fmt::format(R"({{"n":{},"t":"zeile {}"}})", i, i);
  server.on("GET", kStatusPath, {statusReply("stopped", "kaputt")});
  server.on("GET", kLogPath, {Data(lines + "]")});
  auto r = wait(ctx);
  ASSERT_TRUE(r.Err.has_value());
  const TaskFailedError* failed = As<TaskFailedError>(*r.Err);
  ASSERT_NE(failed, nullptr);
  // Of the 1000 lines sent, the first 25 are kept, so the last one kept is "zeile 25" and not
  // "zeile 1000".
  ASSERT_EQ(failed->LogTail.size(), 25u);
  EXPECT_EQ(failed->LogTail.back(), "zeile 25");
}

// Only "running" keeps the wait going: answers that name no usable status end it after a few in a row,
// with a message naming the task, instead of polling for ever.
TEST_F(WaitTest, AnswersWithoutAUsableStatusEndTheWait) {
  struct Case {
    std::string name;
    Reply answer;
    // What the message gives in parentheses as the last status: "keinen" when there was none,
    // otherwise the word itself in quotes.
    std::string last;
  };
  // Missing data, a missing member and an unknown word are all treated alike. The megabyte of text
  // shows that a status is cut to 64 characters and "..." before it goes into the message.
  const std::vector<Case> cases = {
      {"data null", Reply{200, R"({"data":null})"}, "keinen"},
      {"empty object", Reply{200, "{}"}, "keinen"},
      {"no status member", Data(R"({"type":"qmrestore"})"), "keinen"},
      {"another word", Data(R"({"status":"paused"})"), "\"paused\""},
      {"a megabyte of text", Data(R"({"status":")" + std::string(1 << 20, 'x') + R"("})"),
       "\"" + std::string(64, 'x') + "...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    waits.clear();
    server.on("GET", kStatusPath, {c.answer});
    // The server's count runs on from case to case, so only the difference belongs to this one.
    const size_t before = server.count("GET", kStatusPath);
    auto r = wait(ctx, std::chrono::milliseconds(5));
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(),
              std::string("der stand der aufgabe ") + kTask +
                  " war nicht abrufbar: proxmox nannte 3 mal in folge keinen gueltigen zustand der "
                  "aufgabe (zuletzt " +
                  c.last + ")");
    EXPECT_EQ(server.count("GET", kStatusPath) - before, 3u);
    // The observer is not called for an answer without a usable status.
    EXPECT_TRUE(seen.empty());
  }
  // Unusable answers between real ones do not add up.
  seen.clear();
  // Four answers here are unusable, more than the three that end a wait, but never more than two
  // in a row: each "running" starts the count again.
  server.on("GET", kStatusPath,
            {statusReply("running"), Reply{200, "{}"}, Reply{200, "{}"}, statusReply("running"),
             Reply{200, "{}"}, Reply{200, "{}"}, statusReply("stopped", "OK")});
  auto r = wait(ctx, std::chrono::milliseconds(1));
  EXPECT_FALSE(r.Err.has_value()) << (r.Err ? r.Err->Text() : "");
  EXPECT_THAT(seen, ElementsAre("running/", "running/", "stopped/OK"));
}

TEST_F(WaitTest, RequestsThatFailOrNeverHappen) {
  // A malformed identifier is refused before any request.
  auto r =
      client->WaitForTask(ctx, "UPID:pve1:1:2:3:qmstart:108", Duration::zero(), Duration::zero(), nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(Is(*r.Err, ErrMalformedTaskIdentifier));
  // The refusal comes from the identifier alone, and a null observer is accepted on this path.
  EXPECT_TRUE(server.requests().empty());

  // A status that cannot be read ends the wait after the client's retries.
  server.on("GET", kStatusPath, {Reply{500, R"({"message":"kaputt"})"}});
  r = wait(ctx);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_THAT(r.Err->Text(),
              HasSubstr(std::string("der stand der aufgabe ") + kTask + " war nicht abrufbar: "));
  EXPECT_NE(As<APIError>(*r.Err), nullptr);
  // No status was ever read, so there is none to hand back beside the error.
  EXPECT_FALSE(r.Last.has_value());
  EXPECT_EQ(server.count("GET", kStatusPath), 2u);
}

TEST_F(WaitTest, TimeLimitAndCancellationLeaveTheTaskRunning) {
  // This single reply answers every poll of both waits below, so the task never ends by itself.
  server.on("GET", kStatusPath, {statusReply("running")});
  const std::string ended = std::string("das warten auf die aufgabe ") + kTask +
                            " wurde beendet, die aufgabe läuft auf dem knoten weiter: ";

  // The limit may end the wait during a poll request or during a sleep; the message is the same.
  auto r = wait(ctx, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(Is(*r.Err, ErrDeadlineExceeded)) << r.Err->Text();
  EXPECT_EQ(r.Err->Text(), ended + "context deadline exceeded");
  EXPECT_FALSE(ctx.Done());  // the limit ends only the wait's own context

  // The caller cancels while the observer looks at the second status.
  Context cancellable = ctx.WithCancel();
  // The first wait polled many times within its 100 ms and filled seen; the observer below counts
  // to two from an empty list.
  seen.clear();
  r = client->WaitForTask(cancellable, kTask, std::chrono::milliseconds(1), Duration::zero(),
                          [&](const TaskStatus& s) {
                            seen.push_back(s.Status);
                            if (seen.size() == 2) cancellable.Cancel();
                          });
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(Is(*r.Err, ErrCanceled));
  EXPECT_EQ(r.Err->Text(), ended + "context canceled");
  // A cancellation from within the observer takes effect before the next poll, so there is no
  // third status.
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_TRUE(r.Last.has_value());
  EXPECT_EQ(r.Last->Status, "running");

  // Only the status was ever asked for: nothing stopped or deleted the task.
  for (const auto& req : server.requests()) {
    // The list covers both waits, the one ended by its limit and the one cancelled.
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, kStatusPath);
  }
}

}  // namespace
}  // namespace holdrim::proxmox
