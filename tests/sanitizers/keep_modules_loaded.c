/* Preloaded into the sanitizer stage's tests: dlclose does nothing, so every module stays
 * loaded until the process ends.
 *
 * LeakSanitizer looks for leaks at exit, after Mesa's software renderer (swrast_dri.so,
 * loaded under Xvfb) and libdbus have been unloaded. Their own allocations (about 1 KB,
 * still pointed to from their data) then look leaked, with frames that no longer have a
 * module, so no suppression can name them. With the modules kept, their data is still
 * scanned and nothing third-party is reported; our own leaks are reported as before.
 * Only used by scripts/test.sh; never linked into the program. */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
