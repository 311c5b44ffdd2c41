// Placeholder Inflate until the real decoder lands.
#include "unzip/unzip.h"

uint16_t bytebuf;
uint32_t bb;
unsigned bk;
unsigned wp;
uint8_t area[WSIZE];
const uint16_t mask_bits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f,
                                0x003f, 0x007f, 0x00ff, 0x01ff, 0x03ff, 0x07ff,
                                0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};
unsigned lbits = 9, dbits = 6;

int Velinflate() { return 2; }
int huft_build(const unsigned*, unsigned, unsigned, const uint16_t*, const uint16_t*,
               HuftEntry** t, unsigned* m) {
  *t = nullptr;
  *m = 0;
  return 2;
}
int huft_free(HuftEntry*) { return 0; }
void flush(unsigned) {}
