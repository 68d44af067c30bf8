// The public header compiled as C++: the declarations get C linkage and the
// records have the layout that C callers see.
#include "quvo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

static_assert(std::is_standard_layout_v<QuvoGridDesc> && std::is_trivial_v<QuvoGridDesc>);
static_assert(sizeof(QuvoGridDesc) == 48 && alignof(QuvoGridDesc) == 8);
static_assert(offsetof(QuvoGridDesc, ny) == 8 && offsetof(QuvoGridDesc, nz) == 16 &&
              offsetof(QuvoGridDesc, Lx) == 24 && offsetof(QuvoGridDesc, Ly) == 32 &&
              offsetof(QuvoGridDesc, Lz) == 40);
static_assert(sizeof(QuvoConfigDesc) == 32 && alignof(QuvoConfigDesc) == 8);
static_assert(offsetof(QuvoConfigDesc, reserved) == 8 && sizeof(QuvoConfigDesc::reserved) == 8 &&
              offsetof(QuvoConfigDesc, poisson_scale) == 16 &&
              offsetof(QuvoConfigDesc, threads) == 24);
static_assert(sizeof(QuvoDiagnosticsRecord) == 24 &&
              offsetof(QuvoDiagnosticsRecord, max_density) == 8 &&
              offsetof(QuvoDiagnosticsRecord, l2_norm) == 16);
static_assert(sizeof(QuvoSummaryRecord) == 48 && offsetof(QuvoSummaryRecord, max_mass) == 24 &&
              offsetof(QuvoSummaryRecord, max_mass_drift) == 32 &&
              offsetof(QuvoSummaryRecord, steps) == 40);
static_assert(std::is_same_v<decltype(quvo_step(nullptr, nullptr, 0, nullptr)), std::int32_t>);
static_assert(QUVO_OK == 0 && QUVO_ERR_NULL == 1 && QUVO_ERR_INVALID == 2 && QUVO_ERR_FAILED == 3);

int main() {
    // Linking against the unmangled names is the real check of extern "C".
    std::int32_t major = -1, minor = -1, patch = -1;
    quvo_version(&major, &minor, &patch);
    quvo_destroy(nullptr);
    const bool ok = major == 0 && minor == 2 && patch == 1;
    std::printf("%d passed, %d failed\n", ok ? 1 : 0, ok ? 0 : 1);
    return ok ? 0 : 1;
}
