// The radio test application's entry points, which the start-up code links
// against; these tests call the board support directly and never run main.
#include "Test/test.h"
#include "hal.h"

void LoRa_Init(void) {}

void LoRa_Test_Main(void) {
  while (1) {
    __NOP();
  }
}
