/*
 * Gives tests a folder and environment variables that are put back when the owning object goes
 * away. TempDir makes a new folder and deletes it with its contents, ScopedEnv restores a
 * variable, and ScopedHome joins them into a temporary HOME.
 */
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace marlivo::test {

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        auto p = std::filesystem::temp_directory_path() / ("marlivo-test-" + std::to_string(rd()));
        // Returns false when the folder already exists, so another number is tried; other errors
        // throw.
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders made by a test removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows a symlink and could alter a file outside the folder, so
        // links are skipped.
        if (!it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The iterator does not visit path_ itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& data) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
    return p.string();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once, as setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedHome::ScopedHome() : home_("HOME", dir_.str()), xdg_("XDG_CONFIG_HOME", std::nullopt) {}

std::string ScopedHome::appDir() const { return (dir_.path() / ".config" / "MarlivoUploader").string(); }

// A missing file reads as "", so callers can poll for it.
std::string readText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace marlivo::test
