// Inflate: decoder for Deflate data (compression method 8), and the Huffman
// table builder, window and window flush that Explode shares.
//
// The decoder takes the entry's compressed bytes through ReadByte and keeps
// the bit buffer bb/bk with the byte-at-a-time refill rule: a step that needs
// n bits reads bytes only while fewer than n are held. Everything observable
// (bytes taken from the input, csize, results, output blocks) follows that
// rule, so the input stands where ReadByte would leave it after the entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unzip/internal.h"
#include "unzip/messages.h"
#include "unzip/unzip.h"

uint16_t bytebuf;
uint32_t bb;
unsigned bk;
unsigned wp;
int window_wrapped;
alignas(64) uint8_t area[WSIZE];

const uint16_t mask_bits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f,
                                0x003f, 0x007f, 0x00ff, 0x01ff, 0x03ff, 0x07ff,
                                0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

// First-level widths asked of huft_build for dynamic blocks.
unsigned lbits = 9, dbits = 6;

namespace {

// --- Constant tables of the format (RFC 1951, sections 3.2.5 and 3.2.7) -----
// Order in which the code-length code's lengths are stored.
const unsigned border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length codes 257..285: base length and extra bits. Codes 286 and 287 cannot
// occur in valid data; extra bits 99 make them decode as invalid codes.
const uint16_t cplens[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                             35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const uint16_t cplext[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                             3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};

// Distance codes 0..29: base distance and extra bits.
const uint16_t cpdist[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint16_t cpdext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr unsigned BMAX = 16;   // longest code the builder accepts
constexpr unsigned N_MAX = 288; // most codes in one build

constexpr unsigned kFixedLiteralBits = 7;
constexpr unsigned kFixedDistanceBits = 5;
constexpr unsigned kCodeLengthBits = 7;

// A valid stream looks at most two bytes beyond its last bit; a damaged or
// cut one would otherwise run on forever on the repeated last byte.
constexpr int32_t kMaxLookahead = 4;

// --- Bit input ------------------------------------------------------------------
// The state lives in locals of each routine; these helpers work on them.
struct Bits {
  uint32_t b;
  unsigned k;
};

// Returns false once the entry's data has been overrun by more than the
// look-ahead allowance.
inline bool need(Bits& s, unsigned n) {
  while (s.k < n) {
    ReadByte(&bytebuf);
    if (csize < -kMaxLookahead) return false;
    s.b |= static_cast<uint32_t>(bytebuf) << s.k;
    s.k += 8;
  }
  return true;
}

inline void drop(Bits& s, unsigned n) {
  s.b >>= n;
  s.k -= n;
}

inline Bits load_bits() { return Bits{bb, bk}; }
inline void store_bits(const Bits& s) {
  bb = s.b;
  bk = s.k;
}

// Decodes one symbol; returns nullptr for an invalid code or an overrun.
inline const HuftEntry* decode(Bits& s, const HuftEntry* t, unsigned n) {
  if (!need(s, n)) return nullptr;
  const HuftEntry* p = t + (s.b & mask_bits[n]);
  while (p->e > 16) {
    if (p->e == 99) return nullptr;
    drop(s, p->b);
    unsigned e = p->e - 16u;
    if (!need(s, e)) return nullptr;
    p = p->v.t + (s.b & mask_bits[e]);
  }
  drop(s, p->b);
  return p;
}

// A full window goes out, and writing starts again at its start.
inline void flush_full_window() {
  if (wp == WSIZE) {
    flush(WSIZE);
    wp = 0;
    window_wrapped = 1;
  }
}

// A distance that reaches back before the entry's first byte would copy what
// an earlier entry (or an earlier call) left in the window; no valid stream
// has one.
inline bool before_entry_start(unsigned dist) { return dist > wp && !window_wrapped; }

inline void put_byte(uint8_t c) {
  area[wp++] = c;
  flush_full_window();
}

// Copies a match of n bytes from window position d, in chunks that stop at
// the window end for both the source and the destination.
void copy_match(unsigned d, unsigned n) {
  do {
    d &= WSIZE - 1;
    unsigned e = WSIZE - (d > wp ? d : wp);
    if (e > n) e = n;
    n -= e;
    if (wp - d >= e) {
      // The source ends before wp or lies wholly ahead of it; a forward move.
      memmove(area + wp, area + d, e);
      wp += e;
      d += e;
    } else {
      // Overlapping source: bytes just written repeat.
      do area[wp++] = area[d++];
      while (--e);
    }
    flush_full_window();
  } while (n);
}

}  // namespace

// --- Table builder -------------------------------------------------------------
int huft_build(const unsigned* b, unsigned n, unsigned s, const uint16_t* d,
               const uint16_t* e, HuftEntry** t, unsigned* m) {
  unsigned c[BMAX + 1] = {};
  for (unsigned i = 0; i < n; i++) {
    if (b[i] > BMAX) return 2;
    c[b[i]]++;
  }
  *t = nullptr;
  if (c[0] == n) {
    *m = 0;
    return 0;
  }

  unsigned k = 1;
  while (c[k] == 0) k++;
  unsigned g = BMAX;
  while (c[g] == 0) g--;
  unsigned l = *m;
  if (l < k) l = k;
  if (l > g) l = g;
  *m = l;

  // Check the lengths; y ends as the number of unused codes of length g,
  // which get table slots (as invalid codes) like real ones.
  int y = 1 << k;
  for (unsigned j = k; j < g; j++, y <<= 1)
    if ((y -= static_cast<int>(c[j])) < 0) return 2;
  if ((y -= static_cast<int>(c[g])) < 0) return 2;
  c[g] += static_cast<unsigned>(y);

  // Symbols sorted by length, by value within a length.
  unsigned x[BMAX + 1];
  x[1] = 0;
  for (unsigned j = 1; j < g; j++) x[j + 1] = x[j] + c[j];
  unsigned v[N_MAX];
  unsigned nv = 0;
  for (unsigned i = 0; i < n; i++)
    if (b[i]) {
      v[x[b[i]]++] = i;
      nv++;
    }

  HuftEntry* u[BMAX];   // open table of each level
  HuftEntry** link = t; // where the next table is chained in
  HuftEntry r{};        // the entry in hand
  HuftEntry* q = nullptr;
  int h = -1;           // level of the current table
  int w = -static_cast<int>(l);  // bits resolved by the levels above it
  unsigned z = 0;       // entries in the current table
  unsigned cur = 0;     // current code, bit-reversed
  unsigned pi = 0;      // next symbol of v
  x[0] = 0;

  for (unsigned len = k; len <= g; len++) {
    unsigned a = c[len];
    while (a--) {
      // Open tables until this code fits below the current one.
      while (static_cast<int>(len) > w + static_cast<int>(l)) {
        h++;
        w += static_cast<int>(l);
        unsigned limit = g - static_cast<unsigned>(w);
        if (limit > l) limit = l;
        unsigned j = len - static_cast<unsigned>(w);
        unsigned f = 1u << j;
        if (f > a + 1) {
          // Too few codes of this length to fill the table: widen it while
          // the longer codes under this prefix can use the room.
          f -= a + 1;
          unsigned nxt = len;
          while (++j < limit) {
            f <<= 1;
            if (f <= c[++nxt]) break;
            f -= c[nxt];
          }
        }
        z = 1u << j;
        HuftEntry* block = static_cast<HuftEntry*>(malloc((z + 1) * sizeof(HuftEntry)));
        if (!block) {
          huft_free(*t);
          *t = nullptr;
          return 3;
        }
        block[0] = HuftEntry{};
        block[0].v.t = nullptr;
        q = block + 1;
        *link = q;
        link = &block[0].v.t;
        u[h] = q;
        if (h > 0) {
          x[h] = cur;
          r.b = static_cast<uint8_t>(l);
          r.e = static_cast<uint8_t>(16 + j);
          r.v.t = q;
          u[h - 1][cur >> (w - static_cast<int>(l))] = r;
        }
      }

      r.b = static_cast<uint8_t>(len - static_cast<unsigned>(w));
      if (pi >= nv) {
        r.e = 99;  // a spare code of an incomplete set
      } else {
        unsigned p = v[pi++];
        if (p < s) {
          r.e = p < 256 ? 16 : 15;
          r.v.n = static_cast<uint16_t>(p);
        } else {
          r.e = static_cast<uint8_t>(e[p - s]);
          r.v.n = d[p - s];
        }
      }

      unsigned step = 1u << (len - static_cast<unsigned>(w));
      for (unsigned i = cur >> w; i < z; i += step) q[i] = r;

      unsigned jb = 1u << (len - 1);
      while (cur & jb) {
        cur ^= jb;
        jb >>= 1;
      }
      cur ^= jb;

      while ((cur & ((1u << w) - 1)) != x[h]) {
        h--;
        w -= static_cast<int>(l);
      }
      // A closed level never takes codes again: the codes still to come are
      // longer, so the next one opens a new table first.
    }
  }
  return y != 0 && g != 1 ? 1 : 0;
}

int huft_free(HuftEntry* t) {
  while (t) {
    HuftEntry* block = t - 1;
    HuftEntry* next = block->v.t;
    free(block);
    t = next;
  }
  return 0;
}

// --- Window to output ------------------------------------------------------------
void flush(unsigned n) {
  const uint8_t* p = area;
  while (n) {
    unsigned piece = OUTWRITESIZ - static_cast<unsigned>(outcnt);
    if (piece > n) piece = n;
    memcpy(outptr, p, piece);
    outptr += piece;
    outcnt += static_cast<int>(piece);
    p += piece;
    n -= piece;
    if (outcnt == static_cast<int>(OUTWRITESIZ)) FlushOutput();
  }
}

// --- Decoder -------------------------------------------------------------------
namespace {

// The fast path of the codes loop decodes straight from the input block with
// a 64-bit bit buffer that takes up to eight bytes at a time. It runs while
// the block holds at least eight more of the entry's bytes and the window has
// room for a literal and a whole match, so it never reads past the entry,
// never refills the block and never flushes. It leaves at the start of a
// symbol, handing back the bytes that the byte-at-a-time rule would not have
// taken yet; whatever is unusual (end of block, invalid code, a match that
// wraps the window end awkwardly) is left to the careful path below, which
// therefore also produces every result and message.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit buffer loads little-endian words");

constexpr unsigned kFastWindowLimit = WSIZE - 260;  // a literal and a 258-byte match fit
constexpr unsigned kFastInputMargin = 8;            // bytes one refill loads

// Copies len (3..258) bytes forward when source and destination are at least
// eight bytes apart, in eight-byte pieces; never writes beyond dst + len,
// because the bytes there are the oldest of the window and still in reach.
inline void copy_apart(uint8_t* dst, const uint8_t* src, unsigned len) {
  if (len >= 8) {
    uint8_t* last = dst + len - 8;
    const uint8_t* slast = src + len - 8;
    do {
      store64(dst, load64(src));
      dst += 8;
      src += 8;
    } while (dst < last);
    store64(last, load64(slast));
  } else if (len >= 4) {
    uint32_t a = load32(src);
    uint32_t b = load32(src + len - 4);
    store32(dst, a);
    store32(dst + len - 4, b);
  } else {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

// Repeats the byte before dst len times (a match at distance 1).
inline void fill_run(uint8_t* dst, unsigned len) {
  uint64_t v = 0x0101010101010101ull * dst[-1];
  if (len >= 8) {
    uint8_t* last = dst + len - 8;
    do {
      store64(dst, v);
      dst += 8;
    } while (dst < last);
    store64(last, v);
  } else {
    for (unsigned i = 0; i < len; i++) dst[i] = static_cast<uint8_t>(v);
  }
}

// How far a lookup in table t (width n) can look beyond the bits of the code
// it finds: the first level looks at n bits, a sub-table at its own width.
unsigned lookahead_excess(const HuftEntry* t, unsigned n) {
  unsigned most = 0;
  for (unsigned i = 0; i < (1u << n); i++) {
    unsigned e = t[i].e;
    unsigned x = e > 16 && e != 99 ? e - 17 : n - t[i].b;
    if (x > most) most = x;
  }
  return most;
}

// Packed lookup tables for the fast path of blocks with enough input left:
// one 32-bit entry per index, the whole code resolved in one lookup where it
// is short enough, so that the bit buffer can be shifted by the entry itself.
// They are derived from the block's tables; anything they do not resolve
// (end of block, invalid codes, long codes) goes through those tables.
//   literal/length: bits 0-4 code length (0: not resolved), 8-10 extra
//                   bits of a length, bit 11 literal, bit 12 length,
//                   16-31 literal byte or base length
//   distance:       bits 0-4 code length (0: not resolved), 8-11 extra
//                   bits, 12-15 bits the lookup looks at, 16-31 base
constexpr unsigned kPackLitBits = 10;
constexpr unsigned kPackDistBits = 8;
constexpr uint32_t kPackLiteral = 1u << 11;
constexpr uint32_t kPackLength = 1u << 12;
// Building them costs about as much as decoding a few thousand bytes.
constexpr int32_t kPackMinInput = 4096;

uint32_t pack_lit[1u << kPackLitBits];
uint32_t pack_dist[1u << kPackDistBits];

inline uint32_t pack_lit_entry(const HuftEntry* p, unsigned used) {
  if (p->e == 16) return used | kPackLiteral | static_cast<uint32_t>(p->v.n) << 16;
  if (p->e < 15) return used | kPackLength | static_cast<uint32_t>(p->e) << 8 | static_cast<uint32_t>(p->v.n) << 16;
  return 0;  // end of block, invalid
}

inline uint32_t pack_dist_entry(const HuftEntry* p, unsigned used, unsigned need) {
  if (p->e > 13) return 0;  // invalid, or a deeper level
  return used | static_cast<uint32_t>(p->e) << 8 | need << 12 | static_cast<uint32_t>(p->v.n) << 16;
}

// Fills a packed table of width pw from table t of width n <= pw: each
// first-level entry covers 2^(pw - n) indexes; a link is followed one level
// when its sub-table fits within pw bits, else its indexes stay unresolved.
template <typename Pack>
void pack_table(uint32_t* out, unsigned pw, const HuftEntry* t, unsigned n, Pack pack) {
  const unsigned reps = 1u << (pw - n);
  for (unsigned i = 0; i < (1u << n); i++) {
    const HuftEntry* p = t + i;
    if (p->e <= 16 || p->e == 99) {
      uint32_t v = p->e == 99 ? 0 : pack(p, p->b, n);
      for (unsigned r = 0; r < reps; r++) out[i | r << n] = v;
      continue;
    }
    unsigned j = p->e - 16u;
    for (unsigned r = 0; r < reps; r++) {
      uint32_t v = 0;
      if (n + j <= pw) {
        const HuftEntry* q = p->v.t + (r & mask_bits[j]);
        if (q->e != 99 && q->e <= 16 && n + q->b <= pw) v = pack(q, n + q->b, n + j);
      }
      out[i | r << n] = v;
    }
  }
}

bool build_packed(const HuftEntry* tl, unsigned bl, const HuftEntry* td, unsigned bd) {
  if (bl > kPackLitBits || bd > kPackDistBits) return false;
  pack_table(pack_lit, kPackLitBits, tl, bl,
             [](const HuftEntry* p, unsigned used, unsigned) { return pack_lit_entry(p, used); });
  pack_table(pack_dist, kPackDistBits, td, bd, pack_dist_entry);
  return true;
}

inline unsigned low_bits(uint64_t v, unsigned n) { return static_cast<unsigned>(v & ((1ull << n) - 1)); }

// Positions below are in bits from the first bit that bb held when the fast
// run began. kTrack: a distance lookup may look further ahead than the next
// literal/length lookup will, so its reach must be remembered. kPacked: the
// packed tables are built for this block.
template <bool kTrack, bool kPacked>
__attribute__((always_inline)) inline void fast_codes(const HuftEntry* tl, const HuftEntry* td,
                                                      unsigned bl, unsigned bd) {
  const unsigned avail = static_cast<unsigned>(incnt < csize ? incnt : csize);
  const uint8_t* const in0 = inptr;
  const uint8_t* const in_last = in0 + avail - kFastInputMargin;
  const unsigned bk0 = bk;
  const uint64_t lmask = mask_bits[bl];
  const uint64_t dmask = mask_bits[bd];
  uint8_t* const win = area;
  uint8_t* const out_limit = area + kFastWindowLimit;
  const uint8_t* in = in0;
  uint64_t hold = bb;
  unsigned cnt = bk;
  uint8_t* out = area + wp;  // next byte of the window
  unsigned reach = bk0;
  const bool wrapped = window_wrapped != 0;  // this path never flushes

  while (in <= in_last && out <= out_limit) {
    hold |= load64(in) << cnt;
    in += (63 - cnt) >> 3;
    cnt |= 56;

    unsigned used;  // bits of this symbol looked at so far
    unsigned len;
    unsigned dist;
    if constexpr (kPacked) {
      uint32_t en = pack_lit[hold & ((1u << kPackLitBits) - 1)];
      if (en & kPackLiteral) {
        hold >>= en & 63;
        cnt -= en & 31;
        *out++ = static_cast<uint8_t>(en >> 16);
        en = pack_lit[hold & ((1u << kPackLitBits) - 1)];
        if (en & kPackLiteral) {
          hold >>= en & 63;
          cnt -= en & 31;
          *out++ = static_cast<uint8_t>(en >> 16);
          continue;
        }
        if (cnt < 48) continue;  // a whole match may need 48 bits
      }
      if (en & kPackLength) {
        used = en & 31;
        unsigned e = (en >> 8) & 7;
        len = (en >> 16) + low_bits(hold >> used, e);
        used += e;
        goto distance;
      }
    }
    {
      const HuftEntry* t = tl + (hold & lmask);
      unsigned e = t->e;
      if (!kPacked && e == 16) {
        hold >>= t->b;
        cnt -= t->b;
        *out++ = static_cast<uint8_t>(t->v.n);
        t = tl + (hold & lmask);
        e = t->e;
        if (e == 16) {
          hold >>= t->b;
          cnt -= t->b;
          *out++ = static_cast<uint8_t>(t->v.n);
          continue;
        }
        if (cnt < 48) continue;  // a whole match may need 48 bits
      }
      used = 0;
      if (e > 16) {
        if (e == 99) break;
        const HuftEntry* s = t->v.t + ((hold >> bl) & mask_bits[e - 16]);
        if (s->e > 16) break;  // invalid, or a deeper level
        used = bl;
        t = s;
        e = s->e;
      }
      if (e == 16) {
        used += t->b;
        hold >>= used;
        cnt -= used;
        *out++ = static_cast<uint8_t>(t->v.n);
        continue;
      }
      if (e == 15) break;
      used += t->b;
      len = t->v.n + low_bits(hold >> used, e);
      used += e;
    }

  distance: __attribute__((unused));
    if constexpr (kPacked) {
      uint32_t de = pack_dist[(hold >> used) & ((1u << kPackDistBits) - 1)];
      if (de & 31) {
        if (kTrack) {
          unsigned at = bk0 + 8 * static_cast<unsigned>(in - in0) - cnt + used;
          if (at + ((de >> 12) & 15) > reach) reach = at + ((de >> 12) & 15);
        }
        used += de & 31;
        unsigned ed = (de >> 8) & 15;
        dist = (de >> 16) + low_bits(hold >> used, ed);
        used += ed;
        goto copy;
      }
    }
    {
      const HuftEntry* u = td + ((hold >> used) & dmask);
      unsigned ed = u->e;
      unsigned dneed = bd;
      if (ed > 16) {
        if (ed == 99) break;
        const HuftEntry* s = u->v.t + ((hold >> (used + bd)) & mask_bits[ed - 16]);
        if (s->e > 16) break;  // invalid, or a deeper level
        dneed += ed - 16;
        used += bd;
        u = s;
        ed = s->e;
      }
      if (kTrack) {
        unsigned at = bk0 + 8 * static_cast<unsigned>(in - in0) - cnt + used;
        if (at + dneed > reach) reach = at + dneed;
      }
      used += u->b;
      dist = u->v.n + low_bits(hold >> used, ed);
      used += ed;
    }

  copy: __attribute__((unused));
    const unsigned w = static_cast<unsigned>(out - win);
    if (dist <= w) {
      hold >>= used;
      cnt -= used;
      if (dist >= 8)
        copy_apart(out, out - dist, len);
      else if (dist == 1)
        fill_run(out, len);
      else
        for (unsigned i = 0; i < len; i++) out[i] = out[static_cast<int>(i) - static_cast<int>(dist)];
      out += len;
    } else {
      // Before the entry's output: left unread, the careful path reports it.
      if (!wrapped) break;
      hold >>= used;
      cnt -= used;
      unsigned d = w - dist + WSIZE;
      if (d + len <= WSIZE && d - w >= 8) {
        copy_apart(out, win + d, len);
        out += len;
      } else {
        wp = static_cast<unsigned>(out - win);
        copy_match(d, len);
        out = win + wp;
      }
    }
  }

  // The careful path's next step needs bl bits for the symbol here; take the
  // bytes for them now as far as the block holds them, and the rest of the
  // way byte by byte there.
  unsigned at = bk0 + 8 * static_cast<unsigned>(in - in0) - cnt;
  unsigned next = at + bl;
  if (next > bk0 + 8 * avail) next = bk0 + 8 * avail;
  if (next > reach) reach = next;
  unsigned taken = (reach - bk0 + 7) / 8;
  while (in < in0 + taken) {
    hold |= static_cast<uint64_t>(*in++) << cnt;
    cnt += 8;
  }
  unsigned k = bk0 + 8 * taken - at;
  bb = static_cast<uint32_t>(hold & ((1ull << k) - 1));
  bk = k;
  wp = static_cast<unsigned>(out - win);
  if (taken) {
    inptr += taken;
    incnt -= static_cast<int>(taken);
    csize -= static_cast<int32_t>(taken);
    bytebuf = inptr[-1];
  }
}

template <bool kPacked>
__attribute__((always_inline)) inline void fast_codes_any(const HuftEntry* tl, const HuftEntry* td,
                                                          unsigned bl, unsigned bd, bool track) {
  if (track)
    fast_codes<true, kPacked>(tl, td, bl, bd);
  else
    fast_codes<false, kPacked>(tl, td, bl, bd);
}

// The same loop compiled for processors with the BMI2 shifts, which take
// the bit buffer apart with fewer instructions; chosen once at run time.
#if defined(__x86_64__)
__attribute__((target("bmi2"))) void fast_codes_bmi2(const HuftEntry* tl, const HuftEntry* td,
                                                      unsigned bl, unsigned bd, bool track,
                                                      bool packed) {
  if (packed)
    fast_codes_any<true>(tl, td, bl, bd, track);
  else
    fast_codes_any<false>(tl, td, bl, bd, track);
}
bool have_bmi2() {
  static const bool yes = __builtin_cpu_supports("bmi2");
  return yes;
}
#endif

void fast_codes_plain(const HuftEntry* tl, const HuftEntry* td, unsigned bl, unsigned bd,
                      bool track, bool packed) {
  if (packed)
    fast_codes_any<true>(tl, td, bl, bd, track);
  else
    fast_codes_any<false>(tl, td, bl, bd, track);
}

inline bool fast_ready() {
  return incnt >= static_cast<int>(kFastInputMargin) + 8 &&
         csize >= static_cast<int32_t>(kFastInputMargin) + 8 && wp <= kFastWindowLimit;
}

}  // namespace

int my_inflate_codes(HuftEntry* tl, HuftEntry* td, unsigned bl, unsigned bd) {
  const bool track = td && lookahead_excess(td, bd) > bl;
  const bool packed = td && csize >= kPackMinInput && build_packed(tl, bl, td, bd);
  Bits s = load_bits();
  for (;;) {
    if (td && fast_ready()) {
      store_bits(s);
#if defined(__x86_64__)
      if (have_bmi2())
        fast_codes_bmi2(tl, td, bl, bd, track, packed);
      else
#endif
        fast_codes_plain(tl, td, bl, bd, track, packed);
      s = load_bits();
    }
    const HuftEntry* t = decode(s, tl, bl);
    if (!t) return 1;
    if (t->e == 16) {
      put_byte(static_cast<uint8_t>(t->v.n));
      continue;
    }
    if (t->e == 15) {
      store_bits(s);
      return 0;
    }
    unsigned e = t->e;
    if (!need(s, e)) return 1;
    unsigned n = t->v.n + (s.b & mask_bits[e]);
    drop(s, e);

    if (!td) return 1;  // a length code, but no distance codes
    t = decode(s, td, bd);
    if (!t) return 1;
    e = t->e;
    if (!need(s, e)) return 1;
    unsigned dist = t->v.n + (s.b & mask_bits[e]);
    if (before_entry_start(dist)) return 1;
    drop(s, e);
    copy_match(wp - dist, n);
  }
}

int inflate_stored() {
  Bits s = load_bits();
  drop(s, s.k & 7);
  if (!need(s, 16)) return 1;
  unsigned n = s.b & 0xffff;
  drop(s, 16);
  if (!need(s, 16)) return 1;
  if (n != (~s.b & 0xffff)) return 1;
  drop(s, 16);
  while (n) {
    // From a byte boundary with nothing held, every byte is one ReadByte:
    // take the run the block holds at once.
    unsigned run = s.k == 0 && incnt > 0 && csize > 0
                       ? static_cast<unsigned>(incnt < csize ? incnt : csize)
                       : 0;
    if (run > n) run = n;
    if (run > WSIZE - wp) run = WSIZE - wp;
    if (run) {
      memcpy(area + wp, inptr, run);
      inptr += run;
      incnt -= static_cast<int>(run);
      csize -= static_cast<int32_t>(run);
      bytebuf = inptr[-1];
      wp += run;
      n -= run;
      flush_full_window();
      continue;
    }
    if (!need(s, 8)) return 1;
    put_byte(static_cast<uint8_t>(s.b));
    drop(s, 8);
    n--;
  }
  store_bits(s);
  return 0;
}

int inflate_fixed() {
  unsigned l[288];
  unsigned i = 0;
  for (; i < 144; i++) l[i] = 8;
  for (; i < 256; i++) l[i] = 9;
  for (; i < 280; i++) l[i] = 7;
  for (; i < 288; i++) l[i] = 8;
  HuftEntry* tl;
  unsigned bl = kFixedLiteralBits;
  int r = huft_build(l, 288, 257, cplens, cplext, &tl, &bl);
  if (r) return r;

  for (i = 0; i < 30; i++) l[i] = 5;
  HuftEntry* td;
  unsigned bd = kFixedDistanceBits;
  r = huft_build(l, 30, 0, cpdist, cpdext, &td, &bd);
  if (r > 1) {
    huft_free(tl);
    return r;
  }

  r = my_inflate_codes(tl, td, bl, bd);
  huft_free(tl);
  huft_free(td);
  return r ? 1 : 0;
}

namespace {

// Reads the literal/length and distance code lengths of a dynamic block
// (nl + nd of them) with the code-length table tb of width bw.
int read_code_lengths(Bits& s, const HuftEntry* tb, unsigned bw, unsigned* ll, unsigned total) {
  unsigned i = 0;
  unsigned prev = 0;
  while (i < total) {
    if (!need(s, bw)) return 1;
    const HuftEntry* t = tb + (s.b & mask_bits[bw]);
    drop(s, t->b);
    unsigned sym = t->v.n;
    unsigned rep;
    unsigned val;
    if (sym < 16) {
      ll[i++] = prev = sym;
      continue;
    }
    if (sym == 16) {
      if (!need(s, 2)) return 1;
      rep = 3 + (s.b & 3);
      drop(s, 2);
      val = prev;
    } else if (sym == 17) {
      if (!need(s, 3)) return 1;
      rep = 3 + (s.b & 7);
      drop(s, 3);
      val = prev = 0;
    } else {
      if (!need(s, 7)) return 1;
      rep = 11 + (s.b & 0x7f);
      drop(s, 7);
      val = prev = 0;
    }
    if (i + rep > total) return 1;
    while (rep--) ll[i++] = val;
  }
  return 0;
}

}  // namespace

int inflate_dynamic() {
  Bits s = load_bits();
  if (!need(s, 5)) return 1;
  unsigned nl = 257 + (s.b & 0x1f);
  drop(s, 5);
  if (!need(s, 5)) return 1;
  unsigned nd = 1 + (s.b & 0x1f);
  drop(s, 5);
  if (!need(s, 4)) return 1;
  unsigned nb = 4 + (s.b & 0xf);
  drop(s, 4);
  if (nl > 286 || nd > 30) return 1;

  unsigned ll[286 + 30];
  unsigned j = 0;
  for (; j < nb; j++) {
    if (!need(s, 3)) return 1;
    ll[border[j]] = s.b & 7;
    drop(s, 3);
  }
  for (; j < 19; j++) ll[border[j]] = 0;

  HuftEntry* tl;
  unsigned bl = kCodeLengthBits;
  int r = huft_build(ll, 19, 19, nullptr, nullptr, &tl, &bl);
  if (r == 1) huft_free(tl);
  if (r) return r;
  if (!tl) return 1;  // no code-length codes at all

  r = read_code_lengths(s, tl, bl, ll, nl + nd);
  huft_free(tl);
  if (r) return r;
  store_bits(s);

  bl = lbits;
  r = huft_build(ll, nl, 257, cplens, cplext, &tl, &bl);
  if (r == 1) {
    kx_error("%s", kIncompleteLiteralTree);
    huft_free(tl);
  }
  if (r) return r;
  if (!tl) return 1;  // no literal/length codes at all

  HuftEntry* td;
  unsigned bd = dbits;
  r = huft_build(ll + nl, nd, 0, cpdist, cpdext, &td, &bd);
  if (r == 1) {
    kx_error("%s", kIncompleteDistanceTree);
    huft_free(td);
  }
  if (r) {
    huft_free(tl);
    return r;
  }

  r = my_inflate_codes(tl, td, bl, bd);
  huft_free(tl);
  huft_free(td);
  return r ? 1 : 0;
}

int inflate_block(int* last) {
  Bits s = load_bits();
  if (!need(s, 1)) return 1;
  *last = static_cast<int>(s.b & 1);
  drop(s, 1);
  if (!need(s, 2)) return 1;
  unsigned type = s.b & 3;
  drop(s, 2);
  store_bits(s);
  switch (type) {
    case 0: return inflate_stored();
    case 1: return inflate_fixed();
    case 2: return inflate_dynamic();
    default: return 2;
  }
}

int Velinflate() {
  wp = 0;
  window_wrapped = 0;
  bk = 0;
  bb = 0;
  int last;
  do {
    int r = inflate_block(&last);
    if (r) return r;
  } while (!last);
  flush(wp);
  return 0;
}
