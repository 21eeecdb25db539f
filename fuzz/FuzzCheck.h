// The harnesses' invariant check: a broken invariant aborts, so libFuzzer records the input as a crash.
#pragma once

#include <QString>
#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

inline void require(bool ok, const char *what, const QString &detail = QString()) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, qPrintable(detail));
    std::abort();
}

} // namespace fuzzcheck
