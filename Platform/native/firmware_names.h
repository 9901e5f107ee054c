// Symbol names of the firmware compiled for the PC. The firmware shares its
// process with the virtual board and the test framework, which have a main
// and a printf of their own, so the firmware's main, its printf and its
// character sink fputc are given other symbol names: tavrel_main,
// tavrel_printf and tavrel_fputc. The build includes this header ahead of
// every firmware source (-include); the sources keep their standard names.
//
// The renaming is done on the declarations, by assembler labels, so the
// compiler emits the new names wherever it emits these functions: in plain
// objects and in link-time optimisation alike. The declarations keep their
// types, and nothing else in the firmware or in a system header is touched.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The declarations of <stdio.h> once more, now with the symbol names.
// NOLINTNEXTLINE(readability-redundant-declaration)
int printf(const char* format, ...) __asm__("tavrel_printf") __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(readability-redundant-declaration)
int fputc(int ch, FILE* stream) __asm__("tavrel_fputc");

#ifdef __cplusplus
}
#endif

int main(void) __asm__("tavrel_main");
