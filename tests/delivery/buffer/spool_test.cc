#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "delivery/buffer/spool.h"
#include "delivery/buffer/testutil.h"

using namespace testutil;

namespace buffer {
namespace {

TEST(SpoolNames, FormatAndCreationOrder) {
  std::string a = GenerateFileName();
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  std::string b = GenerateFileName();
  std::regex re(R"(events_(\d{19})_(\d{1,4})\.json)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, re)) << a;
  ASSERT_TRUE(std::regex_match(b, re)) << b;
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::stoll(m[1]), now);
  EXPECT_GT(std::stoll(m[1]), now - 10'000'000'000LL);
  EXPECT_LT(a, b);
}

TEST(SpoolSave, WritesExactArrayWithModeAndNoTemporary) {
  TempDir d;
  std::vector<event::RawEvent> evs = {event::MakeRaw(R"({"a":"<b>&"})"), event::MakeRaw(""),
                                      event::MakeRaw("line\nbreak\t\"q\"\\")};
  auto path = SaveToFile(evs, d.path());
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(ReadFile(*path), R"(["{\"a\":\"<b>&\"}","","line\nbreak\t\"q\"\\"])");
  EXPECT_EQ(ModeOf(*path), 0644u);
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{path->substr(d.path().size() + 1)});
}

TEST(SpoolSave, RoundTripsAwkwardTexts) {
  TempDir d;
  std::vector<std::string> texts = {
      "plain",
      "",
      "\x01\x1f control",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xe2\x80\xa8 sep",
      std::string("nul\0byte", 8),
      "back\\slash /slash",
      std::string(100000, 'z'),
  };
  std::vector<event::RawEvent> evs;
  for (auto& t : texts) evs.push_back(event::MakeRaw(t));
  auto path = SaveToFile(evs, d.path());
  ASSERT_TRUE(path.ok());
  auto content = ReadWholeFile(*path);
  ASSERT_TRUE(content.ok());
  auto back = DecodeSpoolFile(*content);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(std::string(event::RawBytes((*back)[i])), texts[i]) << i;
}

TEST(SpoolSave, InvalidUtf8BecomesReplacementCharacter) {
  TempDir d;
  auto path = SaveToFile({event::MakeRaw("a\xff"
                                         "b")},
                         d.path());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(ReadFile(*path), "[\"a\\ufffdb\"]");
  auto back = DecodeSpoolFile(ReadFile(*path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(event::RawBytes((*back)[0])),
            "a\xef\xbf\xbd"
            "b");
}

TEST(SpoolSave, RecreatesRemovedDirectory) {
  TempDir d;
  std::string dir = d / "events/key";
  ASSERT_FALSE(MakeSpoolDir(dir));
  std::filesystem::remove_all(d / "events");
  auto path = SaveToFile({Numbered(1)}, dir);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(NumberOf(DecodeSpoolFile(ReadFile(*path))->at(0)), 1);
}

TEST(SpoolSave, FailureIsLoggedAndLeavesNoTemporary) {
  auto logs = testsupport::LogCapture::Install();
  TempDir d;
  WriteFile(d / "notadir", "x");
  auto path = SaveToFile({Numbered(1)}, d / "notadir");
  EXPECT_FALSE(path.ok());
  EXPECT_EQ(logs->Count("Error saving file to disk"), 1u);
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"notadir"});
}

TEST(SpoolSave, NeverReplacesAnExistingFile) {
  TempDir d;
  // Many writers at once in one directory: every batch must survive.
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(SaveToFile({Numbered(t * 50 + i)}, d.path()).ok());
    });
  for (auto& t : ts) t.join();
  std::vector<int> got;
  for (auto& n : Names(d.path())) got.push_back(NumberOf(DecodeSpoolFile(ReadFile(d / n))->at(0)));
  EXPECT_TRUE(ExactlyOnce(got, 400));
}

TEST(SpoolWrite, AtomicWriteReplacesTarget) {
  TempDir d;
  WriteFile(d / "f.json", "old");
  ASSERT_FALSE(WriteFileAtomicForTest(d / "f.json", "new"));
  EXPECT_EQ(ReadFile(d / "f.json"), "new");
  EXPECT_EQ(ModeOf(d / "f.json"), 0644u);
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"f.json"});
}

TEST(SpoolDecode, Cases) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> events;
  } cases[] = {
      {"[]", true, {}},
      {" [ \"a\" , \"b\" ] \n", true, {"a", "b"}},
      {"[null,\"x\"]", true, {"", "x"}},
      {R"(["\u00e9\ud83d\ude00\/"])", true, {"\xc3\xa9\xf0\x9f\x98\x80/"}},
      {R"(["\ud800x"])", true, {"\xef\xbf\xbdx"}},
      {R"(["\udc00", "\ud800\u0041"])",
       true,
       {"\xef\xbf\xbd",
        "\xef\xbf\xbd"
        "A"}},
      // Read as every JSON string is: invalid UTF-8 becomes U+FFFD.
      {"[\"a\xff"
       "b\xc3\"]",
       true,
       {"a\xef\xbf\xbd"
        "b\xef\xbf\xbd"}},
      {"[\"\xc3\xa9 kept\"]", true, {"\xc3\xa9 kept"}},
      {"[null,null]", true, {"", ""}},
      {"\t[\"]\",\"[\"]\r\n", true, {"]", "["}},
      {"null", false, {}},
      {"\"a\"", false, {}},
      {"7", false, {}},
      {"[\"a\"][]", false, {}},
      {"[\"a\"]]", false, {}},
      {"[true]", false, {}},
      {"[[\"a\"]]", false, {}},
      {"{}", false, {}},
      {"[1]", false, {}},
      {"[{\"a\":1}]", false, {}},
      {"[\"a\",]", false, {}},
      {"[\"a\"] x", false, {}},
      {"[\"unterminated", false, {}},
      {"[\"bad \\q escape\"]", false, {}},
      {"[\"raw\ncontrol\"]", false, {}},
      {"", false, {}},
      {"[\"a\"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = DecodeSpoolFile(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    std::vector<std::string> got;
    for (auto& e : *r) got.emplace_back(event::RawBytes(e));
    EXPECT_EQ(got, c.events) << c.text;
  }
}

TEST(SpoolDecode, ErrorTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "json: cannot unmarshal object into value of type []event.RawEvent"},
      {"null", "json: cannot unmarshal null into value of type []event.RawEvent"},
      {"[\"a\",1]", "json: cannot unmarshal number into value of type string"},
      {"[\"a\"] x", "invalid character 'x' after top-level value"},
      {"[\"a\"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSpoolFile(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(SpoolList, OnlyReadyFilesInNameOrder) {
  TempDir d;
  for (const char* n : {"events_2_1.json", "events_1_9.json", "events_3_0.json.tmp", "events_4_0.json.processing",
                        "events_5_0.json.processing.failed", "other.txt"})
    WriteFile(d / n, "[]");
  std::filesystem::create_directory(d / "events_0_0.json");
  auto files = ListAvailableFiles(d.path());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::vector<std::string>{"events_1_9.json", "events_2_1.json"}));
  EXPECT_FALSE(ListAvailableFiles(d / "missing").ok());
}

TEST(SpoolClaim, ExactlyOneClaimantWins) {
  TempDir d;
  for (int round = 0; round < 50; ++round) {
    std::string path = d / ("events_" + std::to_string(round) + ".json");
    WriteFile(path, "[]");
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&] {
        std::string got = MarkFileAsProcessing(path);
        if (!got.empty()) {
          EXPECT_EQ(got, path + ".processing");
          ++wins;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
  }
}

TEST(SpoolClaim, UnmarkReturnsToReadyAndIgnoresOtherNames) {
  TempDir d;
  WriteFile(d / "a.json", "[]");
  std::string claimed = MarkFileAsProcessing(d / "a.json");
  ASSERT_EQ(claimed, d / "a.json.processing");
  EXPECT_EQ(MarkFileAsProcessing(d / "a.json"), "");
  UnmarkFileAsProcessing(claimed);
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"a.json"});
  UnmarkFileAsProcessing(d / "a.json");  // no suffix: left alone
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"a.json"});
}

TEST(SpoolRemove, DeletesOrMarksFailed) {
  auto logs = testsupport::LogCapture::Install();
  TempDir d;
  WriteFile(d / "a.json.processing", "[]");
  RemoveFileOrMarkFailed(d / "a.json.processing");
  EXPECT_TRUE(Names(d.path()).empty());
  EXPECT_EQ(logs->Count("Impossible to remove file from disk"), 0u);
  // A non-empty directory cannot be unlinked: it gets the failed suffix.
  std::filesystem::create_directories(d / "b.json.processing/x");
  RemoveFileOrMarkFailed(d / "b.json.processing");
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"b.json.processing.failed"});
  auto l = logs->With("Impossible to remove file from disk");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["FilePath"], d / "b.json.processing");
  // And the next cleanup removes it, leaving other files.
  WriteFile(d / "c.json", "[]");
  CleanupFailedFiles(d.path());
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"c.json"});
}

TEST(SpoolSize, CountsEveryNonDirectoryEntry) {
  TempDir d;
  WriteFile(d / "a.json", std::string(1000, 'a'));
  WriteFile(d / "b.json.processing", std::string(200, 'b'));
  WriteFile(d / "c.tmp", std::string(30, 'c'));
  std::filesystem::create_directories(d / "sub");
  WriteFile(d / "sub/d", std::string(4, 'd'));
  auto size = DirSize(d.path());
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 1234);
  EXPECT_FALSE(DirSize(d / "missing").ok());
}

TEST(SpoolDir, CreatesWithModeAndAcceptsExisting) {
  TempDir d;
  ASSERT_FALSE(MakeSpoolDir(d / "a/b/c"));
  EXPECT_EQ(ModeOf(d / "a/b/c"), 0750u);
  EXPECT_EQ(ModeOf(d / "a"), 0750u);
  EXPECT_FALSE(MakeSpoolDir(d / "a/b/c"));
  WriteFile(d / "file", "");
  EXPECT_TRUE(MakeSpoolDir(d / "file/x"));
  EXPECT_TRUE(MakeSpoolDir(d / "file"));
}

TEST(SpoolRecover, ReturnsClaimedAndCompletesWholeTemporaries) {
  auto logs = testsupport::LogCapture::Install();
  TempDir d;
  WriteFile(d / "events_1_1.json.processing", "[\"{\\\"n\\\":1}\"]");
  WriteFile(d / "events_2_2.json.tmp", "[\"{\\\"n\\\":2}\"]");
  WriteFile(d / "events_3_3.json.tmp", "[\"{\\\"n\\\":3}\", \"{\\\"n");  // cut short by a kill
  WriteFile(d / "events_4_4.json", "[]");
  WriteFile(d / "events_5_5.json.processing.failed", "[]");
  EXPECT_EQ(RecoverSpoolDir(d.path()), 2);
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"events_1_1.json", "events_2_2.json", "events_4_4.json",
                                                       "events_5_5.json.processing.failed"}));
  EXPECT_EQ(RecoverSpoolDir(d / "missing"), 0);
}

}  // namespace
}  // namespace buffer
