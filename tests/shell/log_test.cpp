// The log: one file per user, whole lines with the local date and time in
// front, rotated at start-up once it has grown past 5 MiB.
//
// The logger is set up once per process, so every case runs in a child
// process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cctype>
#include <map>
#include <sstream>
#include <thread>

#include "shell/log.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::ScopedHome;

// Runs `body` in a child process with standard error sent to `errFile`
// (when given); returns the child's exit status.
int inChild(const std::function<void()>& body, const std::string& errFile = "") {
    pid_t pid = fork();
    if (pid == 0) {
        if (!errFile.empty()) {
            int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
        }
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The message of a line "YYYY/MM/DD HH:MM:SS message" (checked by hand:
// lines are long enough to exhaust a regular expression's recursion).
std::string message(const std::string& line) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    bool ok = line.size() >= shape.size();
    for (std::size_t i = 0; ok && i < shape.size(); ++i)
        ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return "<bad line: " + line.substr(0, 80) + ">";
    return line.substr(shape.size());
}

TEST(Log, LinesAndNewlines) {
    ScopedHome home;
    ASSERT_EQ(inChild([] {
                  setupLog();
                  logf("Marlivo Uploader {} avviato ({}/{})", "1.0.0", "linux", "amd64");
                  logLine("ends with a newline\n");
                  logLine("");
                  logf("{} byte, {}", 42, "testo è");
              }),
              0);
    std::string text = readText(home.appDir() + "/uploader.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 4u) << text;
    EXPECT_EQ(message(ls[0]), "Marlivo Uploader 1.0.0 avviato (linux/amd64)");
    EXPECT_EQ(message(ls[1]), "ends with a newline");  // no second newline
    EXPECT_EQ(message(ls[2]), "");
    EXPECT_EQ(message(ls[3]), "42 byte, testo è");
    struct stat st {};
    ASSERT_EQ(::stat((home.appDir() + "/uploader.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A value holding control characters (a path or a server's error text) stays
// on its own stamped line: line breaks and other control characters are
// written as escapes, so no line can be cut in two or forged.
TEST(Log, ControlCharactersInValuesAreEscaped) {
    ScopedHome home;
    struct Case {
        std::string value;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"two\nlines", "two\\nlines"},
        {"x\n2026/01/01 00:00:00 uscita richiesta dall'utente", "x\\n2026/01/01 00:00:00 uscita richiesta dall'utente"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"escape\x1b[31mred", "escape\\x1b[31mred"},
        {"delete\x7f", "delete\\x7f"},
        {"two newlines inside\n\n", "two newlines inside\\n\\n"},
        {"accenti è ü", "accenti è ü"},
    };
    ASSERT_EQ(inChild([&] {
                  setupLog();
                  for (const auto& c : cases) logf("aggiunta {}: {}", c.value, "errore");
                  logLine("only the last newline ends the line\n\n");
              }),
              0);
    auto ls = lines(readText(home.appDir() + "/uploader.log"));
    ASSERT_EQ(ls.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(message(ls[i]), "aggiunta " + cases[i].logged + ": errore");
    EXPECT_EQ(message(ls.back()), "only the last newline ends the line\\n");
}

TEST(Log, NothingBeforeSetup) {
    ScopedHome home;
    test::TempDir dir;
    auto err = (dir.path() / "stderr").string();
    ASSERT_EQ(inChild([] { logLine("lost"); }, err), 0);
    EXPECT_EQ(readText(err), "");
    EXPECT_FALSE(fs::exists(home.appDir() + "/uploader.log"));
}

TEST(Log, StandardErrorWhenTheFileCannotBeOpened) {
    ScopedHome home;
    fs::create_directories(home.appDir() + "/uploader.log");  // a folder in its place
    test::TempDir dir;
    auto err = (dir.path() / "stderr").string();
    ASSERT_EQ(inChild(
                  [] {
                      setupLog();
                      logLine("to stderr");
                  },
                  err),
              0);
    auto ls = lines(readText(err));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(message(ls[0]), "to stderr");
}

TEST(Log, RotationAtStartUp) {
    constexpr std::uintmax_t limit = 5242880;
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool rotated;
    };
    const std::vector<Case> cases = {
        {"exactly 5 MiB", limit, false},
        {"one byte more", limit + 1, true},
        {"6 MiB", 6 * 1048576, true},
        {"small", 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        fs::create_directories(home.appDir());
        auto log = home.appDir() + "/uploader.log";
        auto old = log + ".old";
        {
            std::ofstream f(log, std::ios::binary);
            std::string chunk(c.size - 1, 'x');
            f << chunk << '\n';
        }
        { std::ofstream(old) << "an older log\n"; }
        ASSERT_EQ(inChild([] {
                      setupLog();
                      logLine("start");
                  }),
                  0);
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(old), c.size);
            auto ls = lines(readText(log));
            ASSERT_EQ(ls.size(), 1u);
            EXPECT_EQ(message(ls[0]), "start");
        } else {
            EXPECT_EQ(readText(old), "an older log\n");
            std::string text = readText(log);
            ASSERT_GT(text.size(), c.size);
            EXPECT_EQ(message(lines(text.substr(c.size)).at(0)), "start");
        }
    }
}

// Lines from many threads, and from two processes at once, arrive whole.
TEST(Log, WholeLinesFromManyWriters) {
    ScopedHome home;
    constexpr int threads = 8, perThread = 500;
    auto writeLines = [](char tag) {
        setupLog();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([t, tag] {
                for (int i = 0; i < perThread; ++i) {
                    // Lengths vary up to several pages.
                    std::string body((i * 37 % 9000) + 1, static_cast<char>('a' + t));
                    logf("{}{} {} {} {}", tag, t, i, body, body.size());
                }
            });
        }
        for (auto& t : ts) t.join();
    };
    pid_t a = fork();
    if (a == 0) {
        writeLines('A');
        _exit(0);
    }
    pid_t b = fork();
    if (b == 0) {
        writeLines('B');
        _exit(0);
    }
    int st = 0;
    waitpid(a, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    waitpid(b, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    auto ls = lines(readText(home.appDir() + "/uploader.log"));
    ASSERT_EQ(ls.size(), 2u * threads * perThread);
    std::map<std::string, int> perWriter;
    for (const auto& l : ls) {
        // "<tag><thread> <i> <body> <length of body>"
        std::istringstream in(message(l));
        std::string writer, i, body, length, rest;
        in >> writer >> i >> body >> length;
        ASSERT_TRUE(in && !(in >> rest)) << l.substr(0, 100);
        ASSERT_EQ(writer.size(), 2u) << l.substr(0, 100);
        EXPECT_EQ(body.size(), std::stoul(length));
        EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + (writer[1] - '0'))), std::string::npos);
        ++perWriter[writer];
    }
    EXPECT_EQ(perWriter.size(), 2u * threads);
    for (const auto& [w, n] : perWriter) EXPECT_EQ(n, perThread) << w;
}

}  // namespace
}  // namespace marlivo
