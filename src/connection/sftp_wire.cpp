/*
 * Maps the status code of an SFTP reply to an Italian error, so that callers can tell a declined
 * request or a denied permission from other failures by the error's chain.
 */
#include "connection/sftp_wire.hpp"

#include <string>

namespace marlivo::connection {

const Error errServerFailure{"il server ha rifiutato la richiesta"};
const Error errPermissionDenied{"permesso negato"};

namespace wire {

// There is no case for fxOk: code 0 would come out as "errore SFTP 0", so success has to be sorted
// out before the call.
Error statusError(std::uint32_t code, std::string_view serverText) {
    std::string_view text;
    switch (code) {
    case fxEof:
        text = "fine del file";
        break;
    case fxNoSuchFile:
        text = "file o cartella inesistente";
        break;
    case fxPermissionDenied:
        // Returns at once, so the server's text is dropped here.
        return refusalError(errPermissionDenied);
    case fxFailure:
        text = "operazione non riuscita sul server";
        break;
    case fxBadMessage:
        text = "richiesta non valida per il server";
        break;
    case fxNoConnection:
    case fxConnectionLost:
        text = "connessione SFTP persa";
        break;
    case fxOpUnsupported:
        text = "operazione non supportata dal server";
        break;
    default:
        return serverText.empty() ? Error::format("errore SFTP {}", code)
                                  : Error::format("errore SFTP {} ({})", code, serverText);
    }
    // The server's own words only where ours say little.
    if (code == fxFailure && !serverText.empty())
        return Error::wrap(errServerFailure, "{} ({})", text, serverText);
    // Reached by a failure without server text and by every "unsupported", whose server text is
    // dropped.
    if (code == fxFailure || code == fxOpUnsupported) return Error::wrap(errServerFailure, "{}", text);
    // End of file, missing file, bad message and lost connection carry no shared constant; only
    // the status code tells them apart.
    return Error(std::string(text));
}

Error protocolError() { return Error("risposta SFTP non valida dal server"); }

}  // namespace wire
}  // namespace marlivo::connection
