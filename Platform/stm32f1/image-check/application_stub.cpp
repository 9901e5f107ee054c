// Stand-in for the radio test application, linked only into the platform
// check image that is built while the application is not yet present: it
// prints one line so the console path is linked as in the real image.
#include <stdio.h>

#include "test.h"

void LoRa_Init(void) { printf("stub %d\r\n", 1); }

void LoRa_Test_Main(void) {
  for (;;) {
  }
}
