// Linux: a "sleep" inhibitor lock of logind, taken on the system bus. logind
// hands back a descriptor; the lock lasts until it is closed. Where there is
// no system bus (a container, a build machine) there is no logind to ask and
// nothing is done.
#include "platform/keepawake.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

namespace marlivo::platform {

namespace {

class InhibitorLock final : public StayAwake {
public:
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<StayAwake>> StayAwake::request(std::string_view why) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::unique_ptr<StayAwake>();  // no system bus
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string reason(why);
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                               "Marlivo Uploader", reason.c_str(), "block");
    Result<std::unique_ptr<StayAwake>> out = std::unique_ptr<StayAwake>();
    if (r < 0) {
        // A bus without logind on it is a system without the service: nothing
        // to hold back. Any other answer is a refusal worth telling.
        if (!sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) &&
            !sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            out = fail(Error::format("logind non ha concesso il blocco della sospensione: {}",
                                     error.message ? error.message : "errore sconosciuto"));
    } else {
        int fd = -1;
        // The descriptor belongs to the message: keep a copy of our own.
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
            int mine = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (mine >= 0) out = std::unique_ptr<StayAwake>(std::make_unique<InhibitorLock>(mine));
        }
        if (!*out) out = fail(Error("logind ha risposto senza il blocco della sospensione"));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
}

}  // namespace marlivo::platform
