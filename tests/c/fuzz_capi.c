/* Random inputs for the C interface: grid and configuration records of any bits,
 * NULL and non-NULL pointers, every kind of length, fields with NaN and infinities.
 * Whatever comes in, a status is 0..3 and the one the interface's test order
 * predicts, psi changes only on status 0, and `out` is written only on success.
 *
 * LLVMFuzzerTestOneInput reads one input as a byte string. Built without
 * QUVO_LIBFUZZER, main() feeds it pseudo-random byte strings from a fixed seed for
 * a given number of iterations (argv[1], default 20000), so the run is bounded and
 * repeatable; build with -DQUVO_LIBFUZZER and -fsanitize=fuzzer to let libFuzzer
 * drive it instead. */
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quvo.h"

#define MAX_POINTS 64 /* grids larger than this are made invalid, keeping runs quick */
#define MAX_OPS 6

typedef struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
} Reader;

static unsigned byte(Reader* r) { return r->pos < r->size ? r->data[r->pos++] : 0u; }

static uint64_t word(Reader* r) {
    uint64_t v = 0;
    int i;
    for (i = 0; i < 8; i++) v = (v << 8) | byte(r);
    return v;
}

static double any_double(Reader* r) {
    static const double table[] = {1.0, 0.5, 2.0, 0.0, -0.0, -1.0, 1e-300, 5e-324, 1e300, DBL_MAX};
    const unsigned pick = byte(r) % 16;
    uint64_t bits;
    double d;
    if (pick < 10) return table[pick];
    if (pick == 10) return NAN;
    if (pick == 11) return INFINITY;
    if (pick == 12) return -INFINITY;
    bits = word(r);
    memcpy(&d, &bits, sizeof d);
    return d;
}

/* Mostly usable lengths, so that most grids pass and the calls get exercised. */
static double any_length(Reader* r) { return byte(r) % 4 != 0 ? 1.0 + (double)(byte(r) % 4) : any_double(r); }

static uint64_t any_count(Reader* r) {
    const unsigned pick = byte(r) % 10;
    if (pick == 0) return 0;
    if (pick < 9) return 1 + pick % 4;
    return word(r);
}

static int usable_length(double v) { return isfinite(v) && v > 0.0; }

static int failures;
static unsigned long created;
static unsigned long statuses[3][4]; /* per call kind (diagnostics, step, step_n) */

static void fail(const char* what, unsigned long long detail) {
    failures++;
    fprintf(stderr, "fuzz_capi: %s (%llu)\n", what, detail);
}

/* The sum and maximum of |psi|^2, one operation at a time: without NaN the maximum
 * is exact whatever the order, and the sum is zero exactly when every term is. */
static void density(const QuvoComplex128* psi, uint64_t n, double* sum, double* max) {
    uint64_t i;
    *sum = 0.0;
    *max = -INFINITY;
    for (i = 0; i < n; i++) {
        const double re2 = psi[i].re * psi[i].re;
        const double im2 = psi[i].im * psi[i].im;
        const double d = re2 + im2;
        *sum += d;
        if (d > *max) *max = d;
    }
}

static void fill(Reader* r, QuvoComplex128* psi, uint64_t n) {
    const unsigned mode = byte(r) % 4;
    uint64_t i;
    for (i = 0; i < n; i++) {
        if (mode == 0) {
            psi[i].re = psi[i].im = 0.0;
        } else if (mode == 1) {
            psi[i].re = any_double(r);
            psi[i].im = any_double(r);
        } else {
            psi[i].re = cos((double)i) * (double)mode;
            psi[i].im = sin((double)(i * 3));
        }
    }
}

static uint64_t pick_len(Reader* r, uint64_t n) {
    switch (byte(r) % 8) {
        case 0: return n - 1;
        case 1: return n + 1;
        case 2: return 0;
        case 3: return UINT64_MAX;
        case 4: return word(r);
        default: return n;
    }
}

static void run_ops(Reader* r, QuvoKernel* handle, uint64_t n, QuvoGridDesc g) {
    QuvoComplex128 psi[MAX_POINTS];
    QuvoComplex128 before[MAX_POINTS];
    unsigned op_count = byte(r) % (MAX_OPS + 1);
    unsigned op;
    fill(r, psi, n);
    for (op = 0; op < op_count; op++) {
        const unsigned kind = byte(r) % 4;
        QuvoKernel* k = byte(r) % 8 == 0 ? NULL : handle;
        const uint64_t len = pick_len(r, n);
        QuvoComplex128* p = byte(r) % 8 == 0 ? NULL : psi;
        const int with_out = byte(r) % 4 != 0;
        const int with_status = byte(r) % 4 != 0;
        const uint64_t steps = byte(r) % 4;
        int32_t status = -77;
        int32_t* sp = with_status ? &status : NULL;
        int32_t got = -1;
        int32_t expected;
        union {
            QuvoDiagnosticsRecord d;
            QuvoSummaryRecord s;
            unsigned char bytes[sizeof(QuvoSummaryRecord)];
        } out, sentinel;
        double sum, max;

        memset(&sentinel, 0xA5, sizeof sentinel);
        memcpy(&out, &sentinel, sizeof out);
        memcpy(before, psi, sizeof psi);
        density(psi, n, &sum, &max);

        if (kind == 0) {
            got = quvo_diagnostics(k, p, len, with_out ? &out.d : NULL, sp);
            expected = (k == NULL || p == NULL || !with_out) ? 1 : len != n ? 3 : 0;
        } else if (kind == 1) {
            got = quvo_step(k, p, len, sp);
            expected = k == NULL ? 1 : len != n ? 2 : p == NULL ? 1 : 0;
        } else if (kind == 2) {
            got = quvo_step_n(k, p, len, steps, with_out ? &out.s : NULL, sp);
            expected = k == NULL ? 1 : len != n ? 2 : p == NULL ? 1 : 0;
        } else {
            int32_t v[3] = {-1, -1, -1};
            quvo_version(byte(r) & 1 ? &v[0] : NULL, byte(r) & 1 ? &v[1] : NULL,
                         byte(r) & 1 ? &v[2] : NULL);
            if ((v[0] != -1 && v[0] != 0) || (v[1] != -1 && v[1] != 2) || (v[2] != -1 && v[2] != 1))
                fail("version", 0);
            continue;
        }

        if (got < 0 || got > 3) {
            fail("status out of range", (unsigned long long)got);
        } else {
            statuses[kind][got]++;
        }
        if (with_status && status != got) fail("stored status differs", (unsigned long long)op);
        /* A zero initial mass can make step_n refuse with 2 after its steps ran. */
        if (kind == 2 && expected == 0 && got == 2) {
            const double mass = sum * (((g.Lx * g.Ly) * g.Lz) / (double)n);
            if (!(mass == 0.0 || fabs(mass) < DBL_MIN)) fail("step_n refused a nonzero mass", op);
        } else if (got != expected) {
            fail("unexpected status", (unsigned long long)(kind * 10 + (unsigned)got));
        }
        if ((got != 0 || kind == 0) && memcmp(before, psi, sizeof psi) != 0)
            fail("psi changed without a successful step", (unsigned long long)kind);
        if (got != 0 && memcmp(&out, &sentinel, sizeof out) != 0) fail("out written on failure", kind);
        if (got == 0 && kind == 0) {
            if (!isnan(sum) && out.d.max_density != max)
                fail("max_density differs from |psi|^2", 0);
            if (!(out.d.l2_norm == sqrt(out.d.mass) || isnan(out.d.mass))) fail("l2_norm", 0);
            if (memcmp(out.bytes + sizeof out.d, sentinel.bytes + sizeof out.d,
                       sizeof out - sizeof out.d) != 0)
                fail("diagnostics wrote past its record", 0);
        }
        if (got == 0 && kind == 2 && with_out) {
            if (out.s.steps != steps) fail("summary steps", out.s.steps);
            if (steps == 0 && !isnan(sum) && memcmp(before, psi, sizeof psi) != 0)
                fail("zero steps changed psi", 0);
        }
    }
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r;
    QuvoGridDesc g;
    QuvoConfigDesc c;
    QuvoKernel* handle;
    int32_t status = -77;
    int with_status;
    int32_t expected;
    uint64_t n = 1;
    int too_big = 0;

    r.data = data;
    r.size = size;
    r.pos = 0;
    g.nx = any_count(&r);
    g.ny = any_count(&r);
    g.nz = any_count(&r);
    g.Lx = any_length(&r);
    g.Ly = any_length(&r);
    g.Lz = any_length(&r);
    /* Large grids stay, but refused by a zero count, so nothing huge is built. */
    if (g.nx != 0 && g.ny != 0 && g.nz != 0) {
        too_big = g.nx > MAX_POINTS || g.ny > MAX_POINTS || g.nz > MAX_POINTS ||
                  g.nx * g.ny * g.nz > MAX_POINTS;
        if (too_big) g.ny = 0;
    }
    c.dt = any_double(&r);
    c.reserved = word(&r);
    c.poisson_scale = any_double(&r);
    c.threads = byte(&r) % 4 == 3 ? 2 : byte(&r) % 2;
    c.padding = (uint32_t)word(&r);
    with_status = byte(&r) % 4 != 0;

    handle = quvo_create(g, c, with_status ? &status : NULL);
    expected = (g.nx == 0 || g.ny == 0 || g.nz == 0 || !usable_length(g.Lx) ||
                !usable_length(g.Ly) || !usable_length(g.Lz))
                   ? 2
                   : 0;
    if (with_status && status != expected) fail("create status", (unsigned long long)status);
    if ((handle != NULL) != (expected == 0)) fail("create handle", (unsigned long long)expected);
    if (handle != NULL) {
        n = g.nx * g.ny * g.nz;
        created++;
    }
    run_ops(&r, handle, n, g);
    quvo_destroy(handle);
    quvo_destroy(NULL);
    return 0;
}

#ifndef QUVO_LIBFUZZER
static uint64_t splitmix64(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int main(int argc, char** argv) {
    const unsigned long iterations = argc > 1 ? strtoul(argv[1], NULL, 10) : 20000ul;
    uint64_t seed = argc > 2 ? strtoull(argv[2], NULL, 10) : 20261214ull;
    uint8_t input[512];
    unsigned long it;
    for (it = 0; it < iterations; it++) {
        /* Inputs of every length, so that some run out part-way (the rest reads 0). */
        const size_t size = (size_t)(splitmix64(&seed) % sizeof input);
        size_t i;
        for (i = 0; i < size; i++) input[i] = (uint8_t)splitmix64(&seed);
        LLVMFuzzerTestOneInput(input, size);
        if (failures > 20) break;
    }
    printf("%lu inputs, %lu kernels created, %d failures\n", it, created, failures);
    printf("statuses 0/1/2/3: diagnostics %lu/%lu/%lu/%lu, step %lu/%lu/%lu/%lu, step_n %lu/%lu/%lu/%lu\n",
           statuses[0][0], statuses[0][1], statuses[0][2], statuses[0][3], statuses[1][0],
           statuses[1][1], statuses[1][2], statuses[1][3], statuses[2][0], statuses[2][1],
           statuses[2][2], statuses[2][3]);
    return failures == 0 ? 0 : 1;
}
#endif
