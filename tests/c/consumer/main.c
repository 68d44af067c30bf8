/* Uses an installed libquvo: one kernel, one step, one measurement. */
#include <stdio.h>
#include <string.h>

#include <quvo.h>

int main(void) {
    QuvoGridDesc grid = {2, 2, 2, 1.0, 1.0, 1.0};
    QuvoConfigDesc config;
    QuvoComplex128 psi[8];
    QuvoDiagnosticsRecord d;
    QuvoKernel* k;
    int32_t status = -1;
    int i, ok;
    memset(&config, 0, sizeof config);
    config.dt = 0.1;
    config.poisson_scale = 1.0;
    config.threads = 1;
    for (i = 0; i < 8; i++) {
        psi[i].re = 1.0;
        psi[i].im = 0.0;
    }
    k = quvo_create(grid, config, &status);
    ok = k != NULL && status == QUVO_OK;
    ok = ok && quvo_step(k, psi, 8, NULL) == QUVO_OK;
    ok = ok && quvo_diagnostics(k, psi, 8, &d, NULL) == QUVO_OK;
    /* A uniform field of density 1 in a unit box keeps mass 1. */
    ok = ok && d.mass > 1.0 - 1e-12 && d.mass < 1.0 + 1e-12;
    quvo_destroy(k);
    printf("%d passed, %d failed\n", ok, !ok);
    return ok ? 0 : 1;
}
