// Logging and its configuration: where log.cfg and the log files are found, levels, the line layout, shared
// files, rolling, reloading while monitoring, failures that leave the process logging as best it can, and
// concurrency.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "terminal/Logger.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the bytes unchanged, so \r\n survives for the checks. A file that cannot be opened gives
// an empty string, just like an empty file; telling the two apart takes fs::exists.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on \r\n and drops the separators. For "a\r\nb\r\n" start moves 0, 3, 6 and ends at the
// text's size; for "a\r\nb" it stops at 3 with a size of 4, so the check fails and the torn tail
// is not returned.
std::vector<std::string> Lines(const fs::path& path) {
    std::vector<std::string> lines;
    const std::string text = Read(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "unterminated line in " << path;
    return lines;
}

// Polls until `done` holds; the deadline is a safety net, not a measurement.
template <typename Condition>
bool Eventually(Condition done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// A temporary tree standing in for Program Files, Local AppData and the module's folder.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes that run side by side out of each other's
        // trees. The appdata folder is not created here, so a test that finds it sees what the
        // manager made.
        root_ = fs::temp_directory_path() / ("orv-log-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "pf");
        fs::create_directories(root_ / "module");
    }
    void TearDown() override { fs::remove_all(root_); }

    LogLocations Locations(std::string programFiles = {}) {
        if (programFiles.empty()) programFiles = (root_ / "pf").string();
        // The first lambda copies the string, because the parameter is gone once this function
        // returns. The other two read root_ through the fixture, which outlives the managers the
        // tests hold as locals.
        return {[programFiles] { return std::optional<std::string>(programFiles); },
                [this] { return std::optional<std::string>((root_ / "appdata").string()); },
                [this] { return (root_ / "module" / "libModule.so").string(); }};
    }

    fs::path ProgramFilesConfig() const { return root_ / "pf/ORV/Vestrima Middleware/log.cfg"; }
    fs::path ModuleConfig() const { return root_ / "module/libModule.so.cfg"; }
    fs::path DefaultLog(const std::string& name) const {
        return root_ / "appdata/ORV/Vestrima Middleware" / (name + "Log.txt");
    }

    // Replaces the file in one step and gives it a modification time of its own, so a reload sees every
    // change.
    void WriteConfig(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        const fs::path temporary = path.string() + ".new";
        std::ofstream(temporary, std::ios::binary) << text;
        // The modification time counts up by one second: 1700000001 for the first file, 1700000002
        // for the next. Clock times could come out equal for two writes in quick succession.
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + ++stamp_, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
        // Renaming within one folder is atomic and keeps the modification time, so a monitoring
        // thread sees the old file or the new one, never half of one.
        fs::rename(temporary, path);
    }

    fs::path root_;
    int stamp_ = 0;
};

TEST_F(LoggerTest, WithoutConfigurationNothingIsWrittenButTheDefaultFolderExists) {
    LogManager manager(Locations());
    Logger* log = manager.GetLogger("Pkcs11");
    log->Write(Critical, "not written");
    EXPECT_FALSE(log->IsEnabled());
    EXPECT_EQ(log->GetPath(), DefaultLog("Pkcs11").string());
    EXPECT_TRUE(fs::is_directory(DefaultLog("Pkcs11").parent_path()));
    EXPECT_FALSE(fs::exists(DefaultLog("Pkcs11")));
    EXPECT_EQ(manager.GetFileCount(), 0u);
    EXPECT_EQ(manager.GetLogger("Pkcs11"), log);
    EXPECT_THROW(manager.Register(nullptr), TerminalException);
}

TEST_F(LoggerTest, EnabledAloneWritesInfoLinesToTheDefaultFileInTheDocumentedLayout) {
    WriteConfig(ProgramFilesConfig(), "[Log]\nIsEnabled=true\n");
    LogManager manager(Locations());
    Logger* pkcs11 = manager.GetLogger("Pkcs11");
    Logger* winscard = manager.GetLogger("WinSCard");
    pkcs11->Write(Informational, "first");
    pkcs11->Write(Debug, "below the level");
    pid_t writer = 0;
    // On the main thread the thread id equals the process id, so the first line alone could not
    // tell which of the two is logged. A second thread can.
    std::thread([&] {
        writer = gettid();
        winscard->Write(Warning, "Reader gone");
    }).join();

    const auto pkcs11Lines = Lines(DefaultLog("Pkcs11"));
    ASSERT_EQ(pkcs11Lines.size(), 1u);
    const std::regex layout(
        R"(\[P\.(\d+), \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}; Informational\]: Pkcs11 : first)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(pkcs11Lines[0], match, layout)) << pkcs11Lines[0];
    EXPECT_EQ(match[1], std::to_string(gettid()));

    const auto winscardLines = Lines(DefaultLog("WinSCard"));
    ASSERT_EQ(winscardLines.size(), 1u);
    EXPECT_TRUE(std::regex_match(winscardLines[0],
                                 std::regex(R"(\[P\.)" + std::to_string(writer) +
                                            R"(, [0-9.]+ [0-9:.]+; Warning\]: WinSCard : Reader gone)")))
        << winscardLines[0];
}

TEST_F(LoggerTest, ProgramFilesConfigurationComesBeforeTheModuleOne) {
    struct Case {
        const char* what;
        bool inProgramFiles, besideModule;
        std::string programFilesFolder;  // as the shell reports it; empty for the test's own
        const char* expectedBackend;
    };
    // In the third case the reported folder ends in " (x86)" and does not exist, while WriteConfig
    // puts the file under plain pf. Getting pf.log shows that the lookup reaches the folder
    // without the suffix.
    const Case cases[] = {
        {"both", true, true, "", "pf.log"},
        {"module only", false, true, "", "module.log"},
        {"32-bit view of Program Files", true, true, (root_ / "pf (x86)").string(), "pf.log"},
        {"neither", false, false, "", ""},
    };
    for (const auto& c : cases) {
        fs::remove(ProgramFilesConfig());
        fs::remove(ModuleConfig());
        if (c.inProgramFiles) WriteConfig(ProgramFilesConfig(), "[LogBackends]\nPkcs11=pf.log\n");
        if (c.besideModule) WriteConfig(ModuleConfig(), "[LogBackends]\nPkcs11=module.log\n");
        LogManager manager(Locations(c.programFilesFolder));
        const std::string path = manager.GetLogger("Pkcs11")->GetPath();
        if (*c.expectedBackend) {
            EXPECT_EQ(path, c.expectedBackend) << c.what;
        } else {
            EXPECT_EQ(path, DefaultLog("Pkcs11").string()) << c.what;
            EXPECT_EQ(manager.GetConfigurationPath(), "") << c.what;
        }
    }
}

TEST_F(LoggerTest, LevelNamesAreExactAndTerminalAndWinSCardStopAtInformational) {
    struct Case {
        const char* level;
        int pkcs11, terminal;
    };
    // The DEBUG row is where the cap shows: Pkcs11 gets 7, while Terminal and WinSCard are held at
    // 6. The lower levels come through unchanged.
    const Case cases[] = {
        {"DEBUG", 7, 6},    {"INFO", 6, 6},  {"WARN", 4, 4}, {"ERR", 3, 3},
        {"CRITICAL", 2, 2}, {"debug", 0, 0},  // not a level name: a new logger keeps level 0 and writes
                                              // nothing
    };
    for (const auto& c : cases) {
        const fs::path file = root_ / (std::string(c.level) + ".log");
        // Section, key and boolean are in a different letter case here than in the other tests and
        // still count. The level's value is stricter: "debug" is refused.
        WriteConfig(ModuleConfig(), std::string("[log]\nisenabled=TRUE\nLogLevel=") + c.level +
                                        "\n[LogBackends]\nDEFAULT=" + file.string() + "\n");
        LogManager manager(Locations());
        for (auto [name, level] :
             {std::pair{"Pkcs11", c.pkcs11}, {"Terminal", c.terminal}, {"WinSCard", c.terminal}}) {
            Logger* log = manager.GetLogger(name);
            EXPECT_EQ(log->GetLevel(), level) << c.level << " " << name;
            EXPECT_EQ(log->IsLevelEnabled(Critical), level > 0) << c.level << " " << name;
            EXPECT_EQ(log->IsLevelEnabled(Debug), level == 7) << c.level << " " << name;
        }
        manager.GetLogger("Pkcs11")->Write(Critical, "x");
        // At level 0 this holds whether or not the file was created, since Read gives an empty
        // string for a missing one.
        EXPECT_EQ(Read(file).find("Pkcs11 : x\r\n") != std::string::npos, c.pkcs11 > 0) << c.level;
    }
}

TEST_F(LoggerTest, ReadsBooleansAndNumbersTheWayTheIniReaderDoes) {
    struct Case {
        const char* value;
        bool enabled;
        std::int32_t interval;
    };
    // One text feeds both keys. As an interval, leading digits count and C prefixes apply (0x10 is
    // 16, 010 is 8, 12abc is 12); 0, a negative number or no digits give the default 3000, and too
    // large a number stops at 2147483647. As a switch, 0x10 is not a known word and counts as off.
    const Case cases[] = {
        {"1", true, 1},
        {"yes", true, 3000},
        {"On", true, 3000},
        {"TRUE", true, 3000},
        {"0", false, 3000},
        {"off", false, 3000},
        {"maybe", false, 3000},
        {"", false, 3000},
        {"0x10", false, 16},
        {"010", false, 8},
        {"12abc", false, 12},
        {"-5", false, 3000},
        {"99999999999999", false, 2147483647},
    };
    for (const auto& c : cases) {
        WriteConfig(ModuleConfig(), std::string("[Log]\nIsEnabled=") + c.value +
                                        "\nMonitoringInterval=" + c.value +
                                        "\n[LogBackends]\nDEFAULT=" + (root_ / "x.log").string() + "\n");
        LogManager manager(Locations());
        EXPECT_EQ(manager.GetLogger("Pkcs11")->IsEnabled(), c.enabled) << c.value;
        EXPECT_EQ(manager.GetMonitoringInterval(), c.interval) << c.value;
        EXPECT_FALSE(manager.IsMonitoringEnabled());
    }
}

TEST_F(LoggerTest, DefaultBackendSharesOneFileAndOneSizeCountAcrossLoggers) {
    const fs::path all = root_ / "all.log";
    WriteConfig(ModuleConfig(),
                "[Log]\nIsEnabled=1\nIsFileRollingEnabled=yes\nFileRollCount=2\nFileRollMaxSize=1\n"
                "[LogBackends]\nDEFAULT=" +
                    all.string() + "\nTerminal=" + (root_ / "own.log").string() + "\n");
    LogManager manager(Locations());
    Logger* a = manager.GetLogger("Pkcs11");
    Logger* b = manager.GetLogger("Mindel");
    manager.GetLogger("Terminal")->Write(Error, "own file");
    // Pkcs11 and Mindel have no entry and share the DEFAULT file; Terminal's own entry wins over
    // it. Three loggers, two files.
    EXPECT_EQ(manager.GetFileCount(), 2u);

    const std::string half(500, 'h');
    // Prefix and line end add about 50 bytes, so one line is about 550 bytes and stays under 1024,
    // while two make about 1100. A separate count per logger would not reach the limit here.
    a->Write(Error, half);
    b->Write(Error, half);  // together past 1024 bytes: the shared file rolls
    EXPECT_EQ(Lines(root_ / "all1.log").size(), 2u);
    EXPECT_EQ(fs::file_size(all), 0u);
    // Both loggers must follow the roll: one still holding the old file would add its line to
    // all1.log.
    a->Write(Error, "after");
    b->Write(Error, "after");
    EXPECT_EQ(Lines(all).size(), 2u);
    EXPECT_EQ(Lines(root_ / "own.log").size(), 1u);
}

TEST_F(LoggerTest, RollingKeepsTheNewestFilesUpToTheRollCount) {
    const fs::path log = root_ / "Terminal.Log.txt";
    WriteConfig(ModuleConfig(),
                "[Log]\nIsEnabled=1\nIsFileRollingEnabled=1\nFileRollCount=2\nFileRollMaxSize=1\n"
                "[LogBackends]\nTerminal=" +
                    log.string() + "\n");
    LogManager manager(Locations());
    Logger* terminal = manager.GetLogger("Terminal");
    EXPECT_EQ(terminal->GetRollFileName(0), log.string());
    // The number goes before the last extension, and 0 names the live file itself.
    EXPECT_EQ(terminal->GetRollFileName(2), (root_ / "Terminal.Log2.txt").string());

    const std::string big(1100, 'x');
    // Each message is over 1024 bytes, so each write ends in a roll. "one" goes to Log1, then
    // "two" pushes it to Log2; "three" moves "two" to Log2 and "one" is dropped, as a count of 2
    // allows no Log3.
    for (const char* name : {"one", "two", "three"}) terminal->Write(Error, name + big);
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_NE(Read(root_ / "Terminal.Log1.txt").find("three"), std::string::npos);
    EXPECT_NE(Read(root_ / "Terminal.Log2.txt").find("two"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "Terminal.Log3.txt"));
    terminal->Write(Error, "small");
    EXPECT_EQ(Lines(log).size(), 1u);
}

TEST_F(LoggerTest, PathWithoutFolderIsOpenedAndRolledInTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    // The current directory belongs to the whole process. The inner block destroys the manager
    // before the directory is put back, so its relative names resolve under root_ for as long as
    // it lives.
    fs::current_path(root_);
    WriteConfig(ModuleConfig(),
                "[Log]\nIsEnabled=1\nIsFileRollingEnabled=1\nFileRollMaxSize=1\n"
                "[LogBackends]\nPkcs11=trace.log\nMindel=trace\n");
    {
        LogManager manager(Locations());
        Logger* log = manager.GetLogger("Pkcs11");
        EXPECT_EQ(log->GetRollFileName(1), "trace1.log");
        EXPECT_EQ(manager.GetLogger("Mindel")->GetRollFileName(3), "trace3");
        log->Write(Error, std::string(1100, 'x'));
        log->Write(Error, "second");
    }
    fs::current_path(previous);
    // The long line passed 1 KB alone and was rolled away; the second landed in a new trace.log.
    // Full paths are used here, so a file opened in some other folder would read as no lines.
    EXPECT_EQ(Lines(root_ / "trace1.log").size(), 1u);
    EXPECT_EQ(Lines(root_ / "trace.log").size(), 1u);
}

TEST_F(LoggerTest, MonitoringAppliesAChangedFileAndLogsEachLoggersStart) {
    const fs::path log = root_ / "a.log";
    const std::string backends = "[LogBackends]\nPkcs11=" + log.string() + "\n";
    WriteConfig(ModuleConfig(),
                "[Log]\nIsEnabled=1\nIsMonitoringEnabled=1\nMonitoringInterval=20\n" + backends);
    LogManager manager(Locations());
    Logger* pkcs11 = manager.GetLogger("Pkcs11");
    EXPECT_TRUE(manager.IsMonitoringEnabled());
    pkcs11->Write(Debug, "hidden");

    // Turning monitoring off in the file does not stop the checks once they run.
    WriteConfig(ModuleConfig(), "[Log]\nIsEnabled=1\nLogLevel=DEBUG\nIsMonitoringEnabled=0\n" + backends);
    // The reload runs on another thread. A Debug line written before the new level shows could
    // still be dropped.
    ASSERT_TRUE(Eventually([&] { return pkcs11->GetLevel() == Debug; }));
    pkcs11->Write(Debug, "shown");
    // Monitoring is already off in the file by now, so seeing WARN take effect proves that the
    // checks went on.
    WriteConfig(ModuleConfig(), "[Log]\nIsEnabled=1\nLogLevel=WARN\n" + backends);
    ASSERT_TRUE(Eventually([&] { return pkcs11->GetLevel() == Warning; }));

    const std::string text = Read(log);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // The start line is logged at Debug, so it could not pass at the first start and must come
    // from the reload that raised the level.
    EXPECT_NE(text.find("; Debug]: Pkcs11 : Log Pkcs11 initialized\r\n"), std::string::npos);
    EXPECT_NE(text.find("Pkcs11 : shown"), std::string::npos);
}

TEST_F(LoggerTest, BadConfigurationsAndUnusableFilesLeaveLoggingQuietlyDegraded) {
    // A log folder that cannot exist (its parent is a file).
    std::ofstream(root_ / "file") << "x";
    WriteConfig(ModuleConfig(),
                "[Log]\nIsEnabled=1\nIsMonitoringEnabled=0\nMonitoringInterval=-1\n"
                "IsFileRollingEnabled=1\nFileRollCount=99999999999\nFileRollMaxSize=-3\n"
                "[LogBackends]\nPkcs11=" +
                    (root_ / "file/x.log").string() + "\nTerminal=" + (root_ / "t.log").string() + "\n");
    // A default folder deep enough that the log path passes the back end's 1000 characters.
    fs::path deep = root_;
    // Five names of 200 characters with their separators add 1005 to the path. One long name would
    // not do, as common Linux file systems allow 255 bytes per name.
    for (int i = 0; i < 5; ++i) deep /= std::string(200, static_cast<char>('a' + i));
    LogLocations locations = Locations();
    locations.localAppDataFolder = [deep] { return std::optional<std::string>(deep.string()); };
    LogManager manager(locations);
    EXPECT_EQ(manager.GetMonitoringInterval(), 3000);
    // The two fail in different ways: Pkcs11's folder cannot be made under a plain file, and
    // Mindel, with no entry and no DEFAULT, gets the overlong default path. Writing to either must
    // do nothing and not throw.
    for (const char* name : {"Pkcs11", "Mindel"}) {
        Logger* log = manager.GetLogger(name);
        EXPECT_FALSE(log->IsEnabled()) << name;
        log->Write(Critical, "dropped");
    }
    EXPECT_TRUE(fs::is_directory(deep / "ORV/Vestrima Middleware"));
    EXPECT_FALSE(fs::exists(deep / "ORV/Vestrima Middleware/MindelLog.txt"));
    Logger* terminal = manager.GetLogger("Terminal");
    ASSERT_TRUE(terminal->IsEnabled());
    // A huge roll count is held to a bound, and a size of 0 KB or less falls back to 1024 KB.
    terminal->Write(Error, std::string(2000, 'x'));
    EXPECT_FALSE(fs::exists(root_ / "t1.log"));
    terminal->Write(Error, std::string(1024 * 1024, 'x'));
    EXPECT_TRUE(fs::exists(root_ / "t1.log"));

    // A file with a syntax error changes nothing for the loggers that exist; the reload still does not throw.
    WriteConfig(ModuleConfig(), "[Log]\nIsEnabled=0\nthis line is not a setting\n");
    manager.Reload();
    EXPECT_EQ(manager.GetConfigurationPath(), ModuleConfig().string());
    EXPECT_TRUE(terminal->IsEnabled());
    terminal->Write(Error, "still logging");
    EXPECT_NE(Read(root_ / "t.log").find("still logging"), std::string::npos);

    // Neither does an unreadable one.
    fs::remove(ModuleConfig());
    // A folder at this path cannot be read as a file, even by root, whom permission bits would not
    // stop. The old file has to go first, because create_directories fails where a plain file
    // stands.
    fs::create_directories(ModuleConfig());
    manager.Reload();
    EXPECT_TRUE(terminal->IsEnabled());
}

// Several threads write through loggers that share a rolling file while the configuration is changed and
// reloaded under them. Every line must arrive whole; ThreadSanitizer checks the locking in CI
// (scripts/ci/tsan.sh).
TEST_F(LoggerTest, ConcurrentWritersSurviveReloadsAndRolls) {
    const fs::path shared = root_ / "shared.log", own = root_ / "own.log";
    // Mindel moves to its own file when ownFile is set and falls back to DEFAULT otherwise. The
    // 1200 lines of under 100 bytes fill at most about 60 files of 2 KB, so a roll count of 500
    // lets none be deleted.
    auto config = [&](bool ownFile) {
        return "[Log]\nIsEnabled=1\nIsMonitoringEnabled=1\nMonitoringInterval=2\nIsFileRollingEnabled=1\n"
               "FileRollCount=500\nFileRollMaxSize=2\n[LogBackends]\nDEFAULT=" +
               shared.string() + "\n" + (ownFile ? "Mindel=" + own.string() + "\n" : std::string());
    };
    WriteConfig(ModuleConfig(), config(false));
    LogManager manager(Locations());
    const char* names[] = {"Pkcs11", "Mindel", "Tavik"};
    constexpr int kThreads = 4, kLines = 300;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Four threads over three names: threads 0 and 3 both get Pkcs11, so one logger is
            // also written from two threads at once.
            Logger* log = manager.GetLogger(names[t % 3]);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                log->Write(Informational, "writer " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    go = true;
    Logger* mindel = manager.GetLogger("Mindel");
    for (int round = 1; round <= 6; ++round) {
        WriteConfig(ModuleConfig(), config(round % 2 == 1));
        const std::string expected = (round % 2 == 1 ? own : shared).string();
        // The monitoring thread has to pick up the change by itself first; the explicit Reload
        // then runs from this thread, against it and the writers.
        ASSERT_TRUE(Eventually([&] { return mindel->GetPath() == expected; }));
        manager.Reload();
    }
    for (auto& w : writers) w.join();

    const std::regex line(
        R"(\[P\.\d+, [0-9.]+ [0-9:.]+; Informational\]: (Pkcs11|Mindel|Tavik) : writer \d line \d+)");
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
        const std::string file = entry.path().filename().string();
        // Rolled files are named shared1.log and so on, so the prefix gathers them too and passes
        // over the pf, module and appdata folders.
        if (file.rfind("shared", 0) != 0 && file.rfind("own", 0) != 0) continue;
        for (const auto& l : Lines(entry.path())) {
            EXPECT_TRUE(std::regex_match(l, line)) << file << ": " << l;
            ++count;
        }
    }
    // 4 times 300 is 1200. A smaller count means a line lost in a roll or a switch, a larger one a
    // line written twice.
    EXPECT_EQ(count, std::size_t{kThreads} * kLines);
}

// Log files sit in folders others may write to. A link, a FIFO or a file of another user at the log's path is
// never written through; what the logger makes itself is its owner's alone.
TEST_F(LoggerTest, NewLogFilesAndTheirFolderAreTheOwnersAlone) {
    WriteConfig(ProgramFilesConfig(), "[Log]\nIsEnabled=true\n");
    // An empty mask lets through the mode the logger asks for; a usual mask could hide one that is
    // too wide. The mask belongs to the process, so it is put back before the checks.
    const mode_t previous = umask(0);
    {
        LogManager manager(Locations());
        manager.GetLogger("Pkcs11")->Write(Critical, "line");
    }
    umask(previous);
    struct stat file {
    }, folder{};
    ASSERT_EQ(stat(DefaultLog("Pkcs11").c_str(), &file), 0);
    ASSERT_EQ(stat(DefaultLog("Pkcs11").parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST_F(LoggerTest, LinksFifosAndOtherUsersFilesAtTheLogPathAreNotWrittenTo) {
    const fs::path target = root_ / "target.txt";
    std::ofstream(target) << "kept\n";
    fs::create_symlink(target, root_ / "link.log");
    // A plain open of a FIFO for writing waits for a reader, and there is none here: a logger that
    // opened it that way would hang the test.
    ASSERT_EQ(mkfifo((root_ / "fifo.log").c_str(), 0600), 0);
    // Giving a file away takes root. Without it foreign.log is not made, so Tavik's logger may
    // create it as its own, and the checks on it are skipped.
    const bool canChown = geteuid() == 0;
    if (canChown) {
        std::ofstream(root_ / "foreign.log") << "theirs\n";
        ASSERT_EQ(chown((root_ / "foreign.log").c_str(), 4321, 4321), 0);
    }
    WriteConfig(ModuleConfig(), "[Log]\nIsEnabled=1\n[LogBackends]\nPkcs11=" + (root_ / "link.log").string() +
                                    "\nMindel=" + (root_ / "fifo.log").string() +
                                    "\nTavik=" + (root_ / "foreign.log").string() + "\n");
    LogManager manager(Locations());
    for (const char* name : {"Pkcs11", "Mindel", "Tavik"}) {
        Logger* log = manager.GetLogger(name);
        log->Write(Critical, "secret line");
        if (std::string(name) != "Tavik" || canChown) {
            EXPECT_FALSE(log->IsEnabled()) << name;
        }
    }
    EXPECT_EQ(Read(target), "kept\n");
    if (canChown) {
        EXPECT_EQ(Read(root_ / "foreign.log"), "theirs\n");
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
