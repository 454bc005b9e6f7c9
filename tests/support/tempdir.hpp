// A temporary folder removed with everything in it when the fixture ends,
// and a scoped environment variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace marlivo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes a file below the folder (creating its parents) and returns its path.
    std::string write(const std::string& rel, const std::string& data) const;

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the per-user folder at a fresh temporary HOME for its lifetime.
class ScopedHome {
public:
    ScopedHome();
    const TempDir& home() const { return dir_; }
    // The per-user folder under this HOME.
    std::string appDir() const;

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv xdg_;
};

std::string readText(const std::filesystem::path& p);

}  // namespace marlivo::test
