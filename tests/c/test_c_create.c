/* quvo_version, quvo_create and quvo_destroy. */
#include "check.h"

/* The version must be 0.2.1, and any of the three output pointers may be NULL. */
static void test_version(void) {
    int32_t major = -1, minor = -1, patch = -1;
    /* All three pointers NULL must return without writing anything. */
    quvo_version(NULL, NULL, NULL);
    quvo_version(&major, &minor, &patch);
    CHECK(major == 0 && minor == 2 && patch == 1);

    /* Each pointer is skipped on its own. */
    major = minor = patch = -1;
    quvo_version(NULL, &minor, NULL);
    CHECK(major == -1 && minor == 2 && patch == -1);
}

struct CreateCase {
    const char* what;
    QuvoGridDesc grid;
    double dt;
    double poisson_scale;
    uint32_t threads;
    int32_t expected;
};

/* At creation, zero counts and lengths that are zero of either sign, negative, infinite or NaN are
   rejected with QUVO_ERR_INVALID. dt, poisson_scale and the thread count are not checked: NaN,
   -inf and UINT32_MAX are all accepted. */
static void test_create_table(void) {
    const double inf = INFINITY;
    const double nan = NAN;
    const struct CreateCase cases[] = {
        {"valid", {4, 4, 4, 1.0, 1.0, 1.0}, 0.1, 1.0, 0, QUVO_OK},
        {"one point", {1, 1, 1, 2.0, 3.0, 4.0}, 0.1, 1.0, 1, QUVO_OK},
        {"nz = 0", {4, 4, 0, 1.0, 1.0, 1.0}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"nx = 0 with NaN lengths", {0, 4, 4, nan, nan, nan}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"Ly = -0.0", {4, 4, 4, 1.0, -0.0, 1.0}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"Lx = +0.0", {4, 4, 4, 0.0, 1.0, 1.0}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"Lz = +inf", {4, 4, 4, 1.0, 1.0, inf}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"Lz = NaN", {4, 4, 4, 1.0, 1.0, nan}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"Lx = -1", {4, 4, 4, -1.0, 1.0, 1.0}, 0.1, 1.0, 0, QUVO_ERR_INVALID},
        {"subnormal length", {2, 2, 2, 4.9406564584124654e-324, 1.0, 1.0}, 0.1, 1.0, 0, QUVO_OK},
        {"dt NaN", {4, 4, 4, 1.0, 1.0, 1.0}, nan, 1.0, 0, QUVO_OK},
        {"dt -inf, scale NaN", {4, 4, 4, 1.0, 1.0, 1.0}, -inf, nan, 2, QUVO_OK},
        {"threads max", {2, 2, 2, 1.0, 1.0, 1.0}, 0.1, 1.0, UINT32_MAX, QUVO_OK},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const struct CreateCase* c = &cases[i];
        QuvoConfigDesc config = config_desc(c->dt, c->poisson_scale, c->threads);
        int32_t status = -7;
        QuvoKernel* k = quvo_create(c->grid, config, &status);
        CHECK_CASE(status == c->expected, c->what);
        /* A handle comes back exactly when the status is QUVO_OK, and NULL otherwise. */
        CHECK_CASE((k != NULL) == (c->expected == QUVO_OK), c->what);
        /* For the failing rows k is NULL, so destroying NULL must be accepted. main also checks
           this directly. */
        quvo_destroy(k);

        /* Without a status pointer the handle alone tells the outcome. */
        k = quvo_create(c->grid, config, NULL);
        CHECK_CASE((k != NULL) == (c->expected == QUVO_OK), c->what);
        quvo_destroy(k);
    }
}

/* The reserved word and the padding are never read: a kernel made with garbage in
 * them steps a field exactly like one made with zeros. */
static void test_reserved_is_ignored(void) {
    const uint64_t n = 4 * 4 * 4;
    QuvoConfigDesc clean = config_desc(0.05, 1.0, 1);
    QuvoConfigDesc dirty = clean;
    QuvoComplex128* a = alloc_field(n);
    QuvoComplex128* b;
    QuvoKernel* ka;
    QuvoKernel* kb;
    int32_t status = -7;
    /* 0xA5 in the reserved word and 0xFF in the padding, both nonzero, so reading either would
       change the outcome. */
    memset(&dirty.reserved, 0xA5, sizeof dirty.reserved);
    memset(&dirty.padding, 0xFF, sizeof dirty.padding);
    fill_smooth(a, 4, 4, 4);
    b = copy_field(a, n);

    ka = quvo_create(grid_desc(4, 4, 4, 1.0, 1.0, 1.0), clean, &status);
    CHECK(status == QUVO_OK);
    kb = quvo_create(grid_desc(4, 4, 4, 1.0, 1.0, 1.0), dirty, &status);
    CHECK(status == QUVO_OK && ka != NULL && kb != NULL);
    CHECK(quvo_step(ka, a, n, NULL) == QUVO_OK);
    CHECK(quvo_step(kb, b, n, NULL) == QUVO_OK);
    /* A bitwise comparison, so even a last-bit difference between the two steps fails. */
    CHECK(same_bits(a, b, (size_t)n * sizeof *a));

    quvo_destroy(ka);
    quvo_destroy(kb);
    free(a);
    free(b);
}

/* threads 0 selects the default pool; the element-wise work is the same for
 * every worker count, so one step leaves the same bits for 0, 1 and 3. */
static void test_thread_settings_agree(void) {
    /* A 6 by 4 by 5 grid gives 120 points. The uneven sizes do not divide evenly among 3 workers. */
    const uint64_t n = 6 * 4 * 5;
    const uint32_t threads[] = {0, 1, 3};
    QuvoComplex128* start = alloc_field(n);
    QuvoComplex128* first = NULL;
    size_t i;
    fill_smooth(start, 6, 4, 5);
    for (i = 0; i < sizeof threads / sizeof threads[0]; i++) {
        QuvoKernel* k = must_create(grid_desc(6, 4, 5, 1.0, 1.0, 1.0),
                                    config_desc(0.01, 2.0, threads[i]));
        QuvoComplex128* psi = copy_field(start, n);
        CHECK(quvo_step(k, psi, n, NULL) == QUVO_OK);
        if (first == NULL) {
            /* The first result is kept as the reference, and each later result is compared with it
               and then freed. */
            first = psi;
        } else {
            CHECK_CASE(same_bits(first, psi, (size_t)n * sizeof *psi), "threads differ");
            free(psi);
        }
        quvo_destroy(k);
    }
    free(first);
    free(start);
}

int main(void) {
    test_version();
    test_create_table();
    /* Destroying NULL is called on its own here as well as inside the table loop. */
    quvo_destroy(NULL);
    test_reserved_is_ignored();
    test_thread_settings_agree();
    return check_summary();
}
