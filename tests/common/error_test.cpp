// Errors keep their kind and identity through any chain of wrapping, and
// durations and sizes print in their compact forms.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;

TEST(ErrorChain, KindsSurviveWrapping) {
    Error base("connection reset");
    Error local = localError(Error::wrap(base, "impossibile leggere {}: {}", "/x", base));
    Error outer = Error::wrap(local, "job {} fallito: {}", "film", local);
    Error outer2 = Error::wrap(outer, "again: {}", outer);

    EXPECT_EQ(outer2.message(), "again: job film fallito: impossibile leggere /x: connection reset");
    EXPECT_EQ(local.message(), "impossibile leggere /x: connection reset");  // the marking adds no words
    EXPECT_TRUE(isLocalError(outer2));
    EXPECT_TRUE(isLocalError(local));
    EXPECT_FALSE(isLocalError(base));
    EXPECT_FALSE(isHostKeyError(outer2));
    EXPECT_FALSE(isCancelled(outer2));
    ASSERT_TRUE(outer2.findKind(Error::Kind::local));
    EXPECT_EQ(outer2.findKind(Error::Kind::local)->message(), local.message());
    EXPECT_TRUE(outer2.is(base));  // the cause itself stays reachable
    EXPECT_EQ(outer2.cause()->cause()->message(), local.message());

    Error hk = hostKeyError("la chiave del server è cambiata");
    EXPECT_EQ(hk.message(), "la chiave del server è cambiata");
    Error wrappedHk = Error::wrap(Error::wrap(hk, "dial: {}", hk), "login: {}", hk);
    EXPECT_TRUE(isHostKeyError(wrappedHk));
    EXPECT_FALSE(isLocalError(wrappedHk));

    Error denied("permesso negato");
    Error refusal = Error::wrap(refusalError(denied), "apertura di {} non riuscita: {}", "f.bin", denied);
    EXPECT_EQ(refusalError(denied).message(), "permesso negato");  // the marking adds no words
    EXPECT_TRUE(isRefusal(Error::wrap(refusal, "job: {}", refusal)));
    EXPECT_TRUE(refusal.is(denied));
    EXPECT_FALSE(isLocalError(refusal));
    EXPECT_FALSE(isRefusal(outer2));
    EXPECT_FALSE(isRefusal(wrappedHk));

    Error c = Error::wrap(cancelledError(), "upload: {}", cancelledError());
    EXPECT_TRUE(isCancelled(c));
    EXPECT_FALSE(isCancelled(Error("context canceled")));  // by kind, not by text
}

TEST(ErrorChain, IdentityNotText) {
    // A copy counts as the same error as its original; one constructed separately does not,
    // whatever its text.
    Error copy = errAuthFailed;
    Error sameText("autenticazione fallita");
    EXPECT_TRUE(copy.is(errAuthFailed));
    EXPECT_FALSE(sameText.is(errAuthFailed));
    Error wrapped = localError(Error::wrap(errAuthFailed, "ssh: handshake failed: {}", errAuthFailed));
    EXPECT_TRUE(wrapped.is(errAuthFailed));

    // What the user reads.
    EXPECT_EQ(humanError(errAuthFailed), "Utente o password non validi, oppure account scaduto");
    // The fixed sentence replaces the whole chain's text, ssh prefix included, because
    // errAuthFailed is found inside it. An error without that identity keeps its own words and any
    // prefix.
    EXPECT_EQ(humanError(wrapped), "Utente o password non validi, oppure account scaduto");
    EXPECT_EQ(humanError(sameText), "autenticazione fallita");
    EXPECT_EQ(humanError(Error::wrap(sameText, "x: {}", sameText)), "x: autenticazione fallita");

    // Two errors made from the same text are two errors.
    Error a("x"), b("x");
    EXPECT_FALSE(a.is(b));
    EXPECT_TRUE(a.is(a));
    EXPECT_FALSE(a.cause());
}

TEST(Duration, CompactForm) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // Once a larger unit is printed the smaller ones stay even at zero, as in 1h0m0s. 61250ms is
    // one minute and 1.25 seconds, hence 1m1.25s. The last row has no positive counterpart in 64
    // bits, so negating it before formatting would overflow.
    const std::vector<Case> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1500ns, "1.5\xC2\xB5s"},
        {250ms, "250ms"},
        {1001ms, "1.001s"},
        {1500ms, "1.5s"},
        {3s, "3s"},
        {10s, "10s"},
        {59s, "59s"},
        {60s, "1m0s"},
        {90s, "1m30s"},
        {61250ms, "1m1.25s"},
        {3600s, "1h0m0s"},
        {3661s, "1h1m1s"},
        {100h, "100h0m0s"},
        {-3s, "-3s"},
        {-90s, "-1m30s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// As the program's Italian texts write a size (the refusal texts name the
// bytes to send and the free space so); the page has its own form.
TEST(Size, ItalianForm) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0 B"},          {999, "999 B"},        {1000, "1,0 KB"},       {99960, "100 KB"},
        {999960, "1,0 MB"},  {1048576, "1,0 MB"},   {3145733, "3,1 MB"},    {12345678, "12,3 MB"},
        {250000000000, "250 GB"}, {7500000000000000, "7500 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatSize(bytes), text) << bytes;
}

}  // namespace
}  // namespace marlivo
