// Explode: decodes entries stored with the Imploding method (ZIP method 6).
//
// An imploded entry opens with two or three compressed tree descriptions
// (literal, length, distance), followed by a bit stream of literal and match
// items. The trees are Shannon-Fano codes; huft_build makes canonical codes,
// and a Shannon-Fano code is the complement of the canonical code of the same
// symbol over its length, so every table index is taken from the complemented
// bits. Output goes through the Inflate window `area` and `flush`.
#include <algorithm>
#include <cstring>

#include "unzip/internal.h"
#include "unzip/unzip.h"

// The values of PKWARE's APPNOTE (section on Imploding): length symbols
// 0..63 plus the minimum match length (2, or 3 with a literal tree), and
// symbol 63 followed by 8 more bits; distance symbols are the upper 6 bits
// of the distance, above 6 (4K) or 7 (8K) low bits, plus one.
const uint16_t cplen2[64] = {
    2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
    34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
    50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65,
};
const uint16_t cplen3[64] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
    35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66,
};
const uint16_t extra[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
};
const uint16_t cpdist4[64] = {
    1,    65,   129,  193,  257,  321,  385,  449,  513,  577,  641,  705,  769,
    833,  897,  961,  1025, 1089, 1153, 1217, 1281, 1345, 1409, 1473, 1537, 1601,
    1665, 1729, 1793, 1857, 1921, 1985, 2049, 2113, 2177, 2241, 2305, 2369, 2433,
    2497, 2561, 2625, 2689, 2753, 2817, 2881, 2945, 3009, 3073, 3137, 3201, 3265,
    3329, 3393, 3457, 3521, 3585, 3649, 3713, 3777, 3841, 3905, 3969, 4033,
};
const uint16_t cpdist8[64] = {
    1,    129,  257,  385,  513,  641,  769,  897,  1025, 1153, 1281, 1409, 1537,
    1665, 1793, 1921, 2049, 2177, 2305, 2433, 2561, 2689, 2817, 2945, 3073, 3201,
    3329, 3457, 3585, 3713, 3841, 3969, 4097, 4225, 4353, 4481, 4609, 4737, 4865,
    4993, 5121, 5249, 5377, 5505, 5633, 5761, 5889, 6017, 6145, 6273, 6401, 6529,
    6657, 6785, 6913, 7041, 7169, 7297, 7425, 7553, 7681, 7809, 7937, 8065,
};

namespace {

// A valid stream reads at most two bytes past its end, for the look-ahead of
// its last code. A cut or damaged stream keeps receiving the last byte again
// and would run on until `ucsize` bytes are out (up to 2 GiB of garbage), so
// decoding gives up once it has read this far beyond the compressed data.
constexpr int32_t kMaxOverread = 16;

constexpr unsigned kLiteralWidth = 9;
constexpr unsigned kLengthWidth = 7;
constexpr unsigned kSmallDistanceWidth = 7;
constexpr unsigned kLargeDistanceWidth = 8;
constexpr int32_t kLargeEntry = 200000;  // compressed bytes above which distances get 8 bits

// Bit accumulator of one decoder call; bytes enter above the held bits.
struct BitInput {
  uint32_t acc;
  unsigned k;
};

// ReadByte's steps for the common case, a byte of the entry waiting in the
// input block, without a call per byte; everything else (refill, end of the
// entry's data) goes through ReadByte itself.
[[gnu::always_inline]] inline uint16_t next_byte() {
  if (csize > 0 && incnt > 0) {
    csize--;
    incnt--;
    bytebuf = *inptr++;
  } else {
    ReadByte(&bytebuf);
  }
  return bytebuf;
}

[[gnu::always_inline]] inline void need_bits(BitInput& in, unsigned n) {
  while (in.k < n) {
    in.acc |= static_cast<uint32_t>(next_byte()) << in.k;
    in.k += 8;
  }
}

[[gnu::always_inline]] inline void drop_bits(BitInput& in, unsigned n) {
  in.acc >>= n;
  in.k -= n;
}

[[gnu::always_inline]] inline unsigned take_bits(BitInput& in, unsigned n) {
  need_bits(in, n);
  unsigned v = in.acc & mask_bits[n];
  drop_bits(in, n);
  return v;
}

// One symbol through a table of the given width; null for an invalid code.
[[gnu::always_inline]] inline const HuftEntry* decode_symbol(BitInput& in, const HuftEntry* t, unsigned width) {
  need_bits(in, width);
  const HuftEntry* h = t + (~in.acc & mask_bits[width]);
  while (h->e > 16) {
    if (h->e == 99) return nullptr;
    drop_bits(in, h->b);
    unsigned sub = h->e - 16u;
    need_bits(in, sub);
    h = h->v.t + (~in.acc & mask_bits[sub]);
  }
  drop_bits(in, h->b);
  return h;
}

// Write side: position in `area`, and whether the window has been flushed
// yet (before that, anything at or beyond the write position is not this
// entry's output and reads as zeros).
struct Window {
  unsigned w;
  bool unwrapped;
};

[[gnu::always_inline]] inline void advance(Window& win, unsigned n) {
  win.w += n;
  if (win.w == WSIZE) {
    flush(WSIZE);
    win.w = 0;
    win.unwrapped = false;
  }
}

[[gnu::always_inline]] inline void put_literal(Window& win, uint8_t c) {
  area[win.w] = c;
  advance(win, 1);
}

void copy_match(Window& win, unsigned d, unsigned n) {
  while (n > 0) {
    d &= WSIZE - 1;
    unsigned chunk = std::min(WSIZE - std::max(d, win.w), n);
    n -= chunk;
    uint8_t* dest = area + win.w;
    if (win.unwrapped && d >= win.w) {
      memset(dest, 0, chunk);
    } else if (win.w - d >= chunk) {
      memcpy(dest, area + d, chunk);
    } else {
      // Overlapping source: each byte may be one just written.
      for (unsigned i = 0; i < chunk; i++) dest[i] = area[d + i];
    }
    d += chunk;
    advance(win, chunk);
  }
}

// --- Fast path ------------------------------------------------------------------
// While the input block holds plenty of the entry's bytes, the window has
// room for a literal and a whole match, and more output is due than one item
// can give, items are decoded straight from the block with a 64-bit bit
// buffer that takes up to eight bytes at a time. Because another item always
// follows, and its first fetch reaches at least as far as any look-ahead of
// the items before it, handing back the whole bytes not yet used leaves the
// input exactly where the byte-at-a-time rule would have it. Anything unusual
// (an invalid code, a match that reaches before the window start) goes to the
// careful path, which produces every result.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit buffer loads little-endian words");

constexpr unsigned kMaxItem = 3 + 63 + 255;                // longest match, and more than a literal
constexpr unsigned kFastWindowLimit = WSIZE - kMaxItem - 8;  // no flush; room behind a copy
constexpr int32_t kFastInputMargin = 8;                      // bytes one refill loads

// Copies len bytes forward from a source at least eight bytes behind, in
// eight-byte pieces that only read bytes already final. The last piece may
// run up to seven bytes beyond dst + len; the eight bytes there are saved
// first and put back, so that nothing beyond the match changes (when the
// entry ends right after it, a later entry finds there what was there).
// The window limit of the fast path leaves room for them.
inline void copy_behind(uint8_t* dst, const uint8_t* src, unsigned len) {
  uint8_t* const end = dst + len;
  const uint64_t after = load64(end);
  do {
    store64(dst, load64(src));
    dst += 8;
    src += 8;
  } while (dst < end);
  store64(end, after);
}

struct FastBits {
  uint64_t hold;
  unsigned cnt;
};

// One symbol; null for an invalid code. Needs no refill: a refill leaves at
// least 56 bits, and a whole item takes at most 1 + 7 + 16 + 16 + 8 = 48.
[[gnu::always_inline]] inline const HuftEntry* fast_symbol(FastBits& f, const HuftEntry* t, uint32_t mask) {
  const HuftEntry* h = t + (~f.hold & mask);
  while (h->e > 16) {
    if (h->e == 99) return nullptr;
    f.hold >>= h->b;
    f.cnt -= h->b;
    h = h->v.t + (~f.hold & mask_bits[h->e - 16u]);
  }
  f.hold >>= h->b;
  f.cnt -= h->b;
  return h;
}

[[gnu::always_inline]] inline unsigned fast_take(FastBits& f, unsigned n) {
  unsigned v = static_cast<unsigned>(f.hold) & mask_bits[n];
  f.hold >>= n;
  f.cnt -= n;
  return v;
}

inline bool fast_ready(const Window& win, int32_t s) {
  return incnt >= 2 * kFastInputMargin && csize >= 2 * kFastInputMargin && win.w <= kFastWindowLimit &&
         s > static_cast<int32_t>(kMaxItem);
}

template <bool kLiteralTree, unsigned kLowBits>
void fast_items(const HuftEntry* tb, const HuftEntry* tl, const HuftEntry* td, unsigned wb, unsigned wl,
                unsigned wd, BitInput& in, Window& win, int32_t& s) {
  const int32_t avail = std::min(static_cast<int32_t>(incnt), csize);
  const uint8_t* const in0 = inptr;
  const uint8_t* const in_last = in0 + avail - kFastInputMargin;
  const uint32_t bmask = mask_bits[wb], lmask = mask_bits[wl], dmask = mask_bits[wd];
  const uint8_t* p = in0;
  FastBits f{in.acc, in.k};
  unsigned w = win.w;
  int32_t left = s;

  while (p <= in_last && w <= kFastWindowLimit && left > static_cast<int32_t>(kMaxItem)) {
    f.hold |= load64(p) << f.cnt;
    p += (63 - f.cnt) >> 3;
    f.cnt |= 56;
    const FastBits start = f;
    if (fast_take(f, 1)) {
      if constexpr (kLiteralTree) {
        const HuftEntry* h = fast_symbol(f, tb, bmask);
        if (!h) {
          f = start;
          break;
        }
        area[w++] = static_cast<uint8_t>(h->v.n);
      } else {
        area[w++] = static_cast<uint8_t>(fast_take(f, 8));
      }
      left--;
      continue;
    }
    unsigned dist = fast_take(f, kLowBits);
    const HuftEntry* h = fast_symbol(f, td, dmask);
    if (!h) {
      f = start;
      break;
    }
    dist += h->v.n;
    h = fast_symbol(f, tl, lmask);
    if (!h) {
      f = start;
      break;
    }
    unsigned n = h->v.n;
    if (h->e != 0) n += fast_take(f, 8);
    left -= static_cast<int32_t>(n);
    if (dist <= w) {
      uint8_t* dst = area + w;
      if (dist >= 8)
        copy_behind(dst, dst - dist, n);
      else
        for (unsigned i = 0; i < n; i++) dst[i] = dst[static_cast<int>(i) - static_cast<int>(dist)];
      w += n;
    } else {
      win.w = w;
      copy_match(win, w - dist, n);
      w = win.w;
    }
  }

  // Hand back the whole bytes beyond the bits still to be used; bits held
  // before the fast path began stay held.
  unsigned loaded = static_cast<unsigned>(p - in0);
  unsigned back = std::min(f.cnt / 8, loaded);
  unsigned taken = loaded - back;
  f.cnt -= 8 * back;
  in.acc = static_cast<uint32_t>(f.hold & ((uint64_t{1} << f.cnt) - 1));
  in.k = f.cnt;
  if (taken > 0) {
    inptr += taken;
    incnt -= static_cast<int>(taken);
    csize -= static_cast<int32_t>(taken);
    bytebuf = inptr[-1];
  }
  win.w = w;
  s = left;
}

// The one decoder behind the four entry points: with or without a literal
// tree, and with 6 (4K) or 7 (8K) low distance bits sent as they stand.
template <bool kLiteralTree, unsigned kLowBits>
int explode_items(const HuftEntry* tb, const HuftEntry* tl, const HuftEntry* td,
                  unsigned wb, unsigned wl, unsigned wd) {
  BitInput in{0, 0};
  Window win{0, true};
  int32_t s = ucsize;
  // Both kinds of item need at least this many bits (flag, then the literal
  // or the low distance bits and the distance lookup), so fetching them at
  // once reads no byte that decoding the item would not read anyway.
  const unsigned item_bits = 1 + std::min(kLiteralTree ? wb : 8u, kLowBits + wd);
  while (s > 0) {
    if (fast_ready(win, s)) {
      fast_items<kLiteralTree, kLowBits>(tb, tl, td, wb, wl, wd, in, win, s);
    }
    if (csize < -kMaxOverread) return 1;
    need_bits(in, item_bits);
    if (take_bits(in, 1)) {
      s--;
      uint8_t c;
      if constexpr (kLiteralTree) {
        const HuftEntry* h = decode_symbol(in, tb, wb);
        if (!h) return 1;
        c = static_cast<uint8_t>(h->v.n);
      } else {
        c = static_cast<uint8_t>(take_bits(in, 8));
      }
      put_literal(win, c);
    } else {
      need_bits(in, kLowBits + wd);
      unsigned low = take_bits(in, kLowBits);
      const HuftEntry* h = decode_symbol(in, td, wd);
      if (!h) return 1;
      unsigned d = win.w - low - h->v.n;
      h = decode_symbol(in, tl, wl);
      if (!h) return 1;
      unsigned n = h->v.n;
      if (h->e != 0) n += take_bits(in, 8);
      s -= static_cast<int32_t>(n);
      copy_match(win, d, n);
    }
  }
  flush(win.w);
  return csize != 0 ? 5 : 0;
}

// Reads one tree description and builds its table. An incomplete tree is an
// error here; its tables are released at once.
int read_tree(unsigned* lengths, unsigned n, unsigned s, const uint16_t* bases,
              HuftEntry** t, unsigned* width) {
  *t = nullptr;
  int r = get_tree(lengths, n);
  if (r != 0) return r;
  r = huft_build(lengths, n, s, bases, bases ? extra : nullptr, t, width);
  if (r != 0) {
    if (r == 1) huft_free(*t);
    *t = nullptr;
  }
  return r;
}

}  // namespace

int get_tree(unsigned* l, unsigned n) {
  ReadByte(&bytebuf);
  unsigned bytes = bytebuf + 1u;
  unsigned stored = 0;
  while (bytes-- > 0) {
    ReadByte(&bytebuf);
    unsigned length = (bytebuf & 0x0F) + 1u;
    unsigned count = (bytebuf >> 4) + 1u;
    if (stored + count > n) return 4;
    while (count-- > 0) l[stored++] = length;
  }
  return stored == n ? 0 : 4;
}

int explode_lit8(HuftEntry* tb, HuftEntry* tl, HuftEntry* td, unsigned bb_, unsigned bl, unsigned bd) {
  return explode_items<true, 7>(tb, tl, td, bb_, bl, bd);
}

int explode_lit4(HuftEntry* tb, HuftEntry* tl, HuftEntry* td, unsigned bb_, unsigned bl, unsigned bd) {
  return explode_items<true, 6>(tb, tl, td, bb_, bl, bd);
}

int explode_nolit8(HuftEntry* tl, HuftEntry* td, unsigned bl, unsigned bd) {
  return explode_items<false, 7>(nullptr, tl, td, 0, bl, bd);
}

int explode_nolit4(HuftEntry* tl, HuftEntry* td, unsigned bl, unsigned bd) {
  return explode_items<false, 6>(nullptr, tl, td, 0, bl, bd);
}

int explode() {
  const bool big_dictionary = (lrec.general_purpose_bit_flag & 2) != 0;
  const bool literal_tree = (lrec.general_purpose_bit_flag & 4) != 0;
  unsigned lengths[256];
  HuftEntry* tb = nullptr;
  HuftEntry* tl = nullptr;
  HuftEntry* td = nullptr;
  unsigned wb = kLiteralWidth;
  unsigned wl = kLengthWidth;
  unsigned wd = csize > kLargeEntry ? kLargeDistanceWidth : kSmallDistanceWidth;

  int r = 0;
  if (literal_tree) r = read_tree(lengths, 256, 256, nullptr, &tb, &wb);
  if (r == 0) r = read_tree(lengths, 64, 0, literal_tree ? cplen3 : cplen2, &tl, &wl);
  if (r == 0) r = read_tree(lengths, 64, 0, big_dictionary ? cpdist8 : cpdist4, &td, &wd);
  if (r == 0) {
    if (literal_tree)
      r = big_dictionary ? explode_lit8(tb, tl, td, wb, wl, wd) : explode_lit4(tb, tl, td, wb, wl, wd);
    else
      r = big_dictionary ? explode_nolit8(tl, td, wl, wd) : explode_nolit4(tl, td, wl, wd);
  }
  huft_free(td);
  huft_free(tl);
  huft_free(tb);
  return r;
}
