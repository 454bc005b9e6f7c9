// How many connections carry a large file: more while the total rate rises
// with each one added, fewer again once they no longer add to it.
//
// Under random loss each TCP connection is held to its own congestion
// window, so the rate of a delivery grows almost in step with its
// connections; on a clean link more connections only share the same rate.
// The controller measures the rate the server acknowledges over a window
// once the current set of connections is steady, adds connections while
// that pays, and gives them back when it no longer does.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace marlivo::pipeline {

// What the controller remembers between two measurements. The decision
// function changes it; nothing else does.
struct Growth {
    std::size_t count = 4;  // connections that carry the file now
    std::size_t base = 4;   // the configured number: never fewer
    std::size_t most = 16;  // never more (the writers a file can have)
    std::size_t step = 2;   // connections added at once
    // A change under trial: the count before it (0: none) and the rate
    // measured then.
    std::size_t triedFrom = 0;
    double rateBefore = 0;
    // Growing stopped because the last connections added gave nothing;
    // after `recheckAfter` quiet windows one connection is given back to see
    // whether the others still pay (or, at the base, growing may start again).
    bool stalled = false;
    int quiet = 0;
    int recheckAfter = 10;
    // The server refused a further connection: never more than `count`.
    bool capped = false;
};

// One measurement: the acknowledged rate over the window, in bytes per
// second, and whether the upload limit is what holds it.
struct RateSample {
    double rate = 0;
    bool limitHolds = false;
};

enum class GrowStep { hold, add, giveBack };

struct GrowDecision {
    GrowStep step = GrowStep::hold;
    std::size_t to = 0;  // the new count (the old one when holding)
    std::string why;     // for the log, in the program's language
    bool operator==(const GrowDecision&) const = default;
};

// A connection added (or given back) is kept when the rate rose (or fell)
// by at least this share of one connection's rate.
inline constexpr double meaningfulShare = 0.5;
// The limit holds the rate when the measured rate reaches this part of it.
inline constexpr double limitHoldsAt = 0.85;

// The next step after one measurement at `g.count` connections.
GrowDecision decideGrowth(Growth& g, const RateSample& s);

}  // namespace marlivo::pipeline
