// A test-only imploder; see imploder.h for the stream layout.
#include "tests/unzip_explode/imploder.h"

#include <algorithm>
#include <queue>
#include <stdexcept>

namespace imploder {

uint16_t Flags(Options o) { return (o.big_dictionary ? 2 : 0) | (o.literal_tree ? 4 : 0); }
unsigned MinMatch(Options o) { return o.literal_tree ? 3 : 2; }
// Length symbol 63 is followed by a byte of up to 255, so the longest match is 321 bytes with a
// literal tree and 320 without.
unsigned MaxMatch(Options o) { return MinMatch(o) + 63 + 255; }
unsigned MaxDistance(Options o) { return o.big_dictionary ? 8192 : 4096; }
// Together with the six coded upper bits this gives 13 or 12 bits, just enough for distance - 1 up
// to 8191 or 4095.
unsigned LowBits(Options o) { return o.big_dictionary ? 7 : 6; }

Item Literal(uint8_t c) { return Item{true, c, 0, 0}; }
Item Match(unsigned distance, unsigned length) { return Item{false, 0, distance, length}; }

namespace {

// A tree description stores length - 1 in four bits, so 16 is the longest code it can express.
constexpr unsigned kMaxBits = 16;

// Bits gather in acc from the bottom up. Whole bytes leave at once, so n is below 8 between calls.
struct BitWriter {
  std::string out;
  uint64_t acc = 0;
  unsigned n = 0;
  // value's low `bits` bits, least significant first
  void Put(uint32_t value, unsigned bits) {
    acc |= static_cast<uint64_t>(value & ((1u << bits) - 1)) << n;
    n += bits;
    while (n >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      n -= 8;
    }
  }
  // a code of `bits` bits, its most significant bit first
  void PutCode(uint32_t code, unsigned bits) {
    // Put sends the lowest bit first, so the code goes out bit by bit from the top: 110 is written
    // as 1, 1, 0.
    for (unsigned i = bits; i-- > 0;) Put((code >> i) & 1, 1);
  }
  std::string Finish() {
    // The zero padding brings n to exactly 8, which makes Put flush the last partial byte.
    if (n > 0) Put(0, 8 - n);
    return out;
  }
};

// Shannon-Fano codes for the bit lengths, made the way the published method
// describes: sort the lengths ascending (symbols in order within a length),
// then walk from the longest, counting the 16-bit code up by 2^(16 - length)
// of the previous entry before each assignment.
std::vector<uint32_t> ShannonFanoCodes(const std::vector<unsigned>& lengths) {
  std::vector<unsigned> order(lengths.size());
  for (unsigned i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return lengths[a] < lengths[b]; });
  std::vector<uint32_t> codes(lengths.size());
  uint32_t code = 0, increment = 0;
  unsigned last = 0;
  for (unsigned i = order.size(); i-- > 0;) {
    unsigned sym = order[i];
    // The step still belongs to the previously visited symbol here, so it must be added before the
    // block below changes it. Lengths {1, 2, 2} visit symbol 2 at 0x0000, symbol 1 at 0x4000 and
    // symbol 0 at 0x8000, giving the codes 00, 01 and 1.
    code = (code + increment) & 0xFFFF;
    if (lengths[sym] != last) {
      last = lengths[sym];
      increment = 1u << (16 - last);
    }
    codes[sym] = code >> (16 - lengths[sym]);
  }
  return codes;
}

// Huffman code lengths for the counts (each at least 1), at most 16 bits:
// when the tree grows too deep the counts are halved and it is built again.
std::vector<unsigned> HuffmanLengths(std::vector<uint64_t> counts) {
  const unsigned n = counts.size();
  for (;;) {
    // n leaves need n - 1 inner nodes, so 2n slots suffice. A parent of -1 marks the root and ends
    // the climb that measures depth.
    std::vector<int> parent(2 * n, -1);
    std::vector<uint64_t> weight(counts.begin(), counts.end());
    weight.resize(2 * n);
    using Node = std::pair<uint64_t, unsigned>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> heap;
    for (unsigned i = 0; i < n; i++) heap.push({weight[i], i});
    unsigned next = n;
    while (heap.size() > 1) {
      Node a = heap.top();
      heap.pop();
      Node b = heap.top();
      heap.pop();
      weight[next] = a.first + b.first;
      parent[a.second] = parent[b.second] = static_cast<int>(next);
      heap.push({weight[next], next});
      next++;
    }
    std::vector<unsigned> lengths(n);
    unsigned deepest = 0;
    for (unsigned i = 0; i < n; i++) {
      unsigned depth = 0;
      for (int p = parent[i]; p >= 0; p = parent[p]) depth++;
      lengths[i] = depth;
      deepest = std::max(deepest, depth);
    }
    if (deepest <= kMaxBits) return lengths;
    // Rounding up keeps each count at 1 or more. Repeated halving evens the counts out, at worst
    // to all ones, where 256 symbols get 8 bits and 64 get 6, so the loop ends.
    for (uint64_t& c : counts) c = (c + 1) / 2;
  }
}

// With a minimum of 3, length 10 gives symbol 7, and length 80 gives 63 with an extra byte of 14.
// A length below the minimum would wrap around and also give 63, hence CheckItem first.
unsigned LengthSymbol(const Item& it, Options o) { return std::min(it.length - MinMatch(o), 63u); }
unsigned DistanceSymbol(const Item& it, Options o) { return (it.distance - 1) >> LowBits(o); }

void CheckItem(const Item& it, Options o) {
  if (it.literal) return;
  if (it.distance < 1 || it.distance > MaxDistance(o) || it.length < MinMatch(o) ||
      it.length > MaxMatch(o))
    throw std::invalid_argument("imploder: match out of range");
}

}  // namespace

std::vector<Item> FindItems(const std::string& data, Options o) {
  const unsigned n = data.size();
  const unsigned min_match = MinMatch(o), max_match = MaxMatch(o), max_dist = MaxDistance(o);
  const auto at = [&](unsigned i) { return static_cast<uint8_t>(data[i]); };
  constexpr unsigned kHashSize = 1u << 15;
  constexpr unsigned kChainDepth = 96;
  std::vector<int> head(kHashSize, -1), prev(n, -1), head2(1u << 16, -1);
  const auto hash3 = [&](unsigned i) {
    // Different triples can share a hash, so a chain entry is only a candidate until match_length
    // compares the bytes.
    return ((at(i) << 10) ^ (at(i + 1) << 5) ^ at(i + 2)) & (kHashSize - 1);
  };
  const auto insert = [&](unsigned i) {
    if (i + 2 < n) {
      unsigned h = hash3(i);
      prev[i] = head[h];
      head[h] = static_cast<int>(i);
    }
    // The pair itself is the index, so there are no collisions, but only its latest position is
    // kept.
    if (i + 1 < n) head2[(at(i) << 8) | at(i + 1)] = static_cast<int>(i);
  };
  const auto match_length = [&](unsigned cand, unsigned pos) {
    // The candidate may run on into the bytes at pos, which lets a run be coded as one literal and
    // a match at distance 1.
    unsigned limit = std::min(max_match, n - pos), len = 0;
    while (len < limit && data[cand + len] == data[pos + len]) len++;
    return len;
  };

  std::vector<Item> items;
  unsigned pos = 0;
  while (pos < n) {
    unsigned best = 0, best_dist = 0;
    if (pos + 2 < n) {
      unsigned depth = 0;
      // The chain runs from newest to oldest, so distances only grow and the first one out of
      // range ends the search. The depth limit bounds the time spent on repetitive data.
      for (int c = head[hash3(pos)]; c >= 0 && pos - c <= max_dist && depth < kChainDepth;
           c = prev[c], depth++) {
        unsigned len = match_length(c, pos);
        // Only a strictly longer match replaces the best, so the nearest of equal length wins.
        if (len > best) {
          best = len;
          best_dist = pos - c;
        }
      }
    }
    // Two-byte matches are not found through the three-byte hash, so the pair table is tried. With
    // a minimum of 3, a two-byte result is turned down below.
    if (best < min_match && pos + 1 < n) {
      int c = head2[(at(pos) << 8) | at(pos + 1)];
      if (c >= 0 && pos - c <= max_dist) {
        best = match_length(c, pos);
        best_dist = pos - c;
      }
    }
    if (best >= min_match) {
      items.push_back(Match(best_dist, best));
      // Positions inside the match are entered too, so later matches can start there. Entering
      // them after the search keeps pos from matching itself at distance 0.
      for (unsigned i = 0; i < best; i++) insert(pos + i);
      pos += best;
    } else {
      items.push_back(Literal(at(pos)));
      insert(pos);
      pos++;
    }
  }
  return items;
}

Trees ChooseTrees(const std::vector<Item>& items, Options o) {
  // Counts start at 1 to meet the requirement of HuffmanLengths, even for symbols that no item
  // uses.
  std::vector<uint64_t> lit(256, 1), len(64, 1), dist(64, 1);
  for (const Item& it : items) {
    CheckItem(it, o);
    if (it.literal) {
      lit[it.byte]++;
    } else {
      len[LengthSymbol(it, o)]++;
      dist[DistanceSymbol(it, o)]++;
    }
  }
  Trees t;
  if (o.literal_tree) t.literal = HuffmanLengths(lit);
  t.length = HuffmanLengths(len);
  t.distance = HuffmanLengths(dist);
  return t;
}

std::string DescribeTree(const std::vector<unsigned>& lengths) {
  std::string runs;
  for (unsigned i = 0; i < lengths.size();) {
    unsigned run = 1;
    while (run < 16 && i + run < lengths.size() && lengths[i + run] == lengths[i]) run++;
    // An even tree of 64 six-bit lengths becomes four runs of 16, each 0xF5, after a count byte of
    // 3.
    runs.push_back(static_cast<char>(((run - 1) << 4) | ((lengths[i] - 1) & 0x0F)));
    i += run;
  }
  return std::string(1, static_cast<char>(runs.size() - 1)) + runs;
}

std::string DescribeTrees(const Trees& t, Options o) {
  std::string out;
  if (o.literal_tree) out += DescribeTree(t.literal);
  out += DescribeTree(t.length);
  out += DescribeTree(t.distance);
  return out;
}

std::string EncodeItems(const std::vector<Item>& items, const Trees& t, Options o) {
  // Codes are derived from the lengths alone, so t must be the same trees that DescribeTrees wrote
  // ahead of these items.
  const std::vector<uint32_t> lit = o.literal_tree ? ShannonFanoCodes(t.literal) : std::vector<uint32_t>();
  const std::vector<uint32_t> len = ShannonFanoCodes(t.length);
  const std::vector<uint32_t> dist = ShannonFanoCodes(t.distance);
  BitWriter bits;
  for (const Item& it : items) {
    CheckItem(it, o);
    if (it.literal) {
      bits.Put(1, 1);
      if (o.literal_tree)
        bits.PutCode(lit[it.byte], t.literal[it.byte]);
      else
        bits.Put(it.byte, 8);
      continue;
    }
    bits.Put(0, 1);
    // Put masks off the upper bits, which follow as the distance symbol. In the 4K dictionary,
    // distance 1000 is stored as 999: low bits 39, then symbol 15.
    bits.Put(it.distance - 1, LowBits(o));
    unsigned ds = DistanceSymbol(it, o);
    bits.PutCode(dist[ds], t.distance[ds]);
    unsigned ls = LengthSymbol(it, o);
    bits.PutCode(len[ls], t.length[ls]);
    // The byte is written even when it is zero, as for length 66 with a minimum of 3.
    if (ls == 63) bits.Put(it.length - MinMatch(o) - 63, 8);
  }
  return bits.Finish();
}

// This mirrors the layout in EncodeItems, and the two must change together. Items are not
// range-checked here.
size_t CountBits(const std::vector<Item>& items, const Trees& t, Options o) {
  size_t bits = 0;
  for (const Item& it : items) {
    if (it.literal) {
      bits += 1 + (o.literal_tree ? t.literal[it.byte] : 8);
      continue;
    }
    unsigned ls = LengthSymbol(it, o);
    bits += 1 + LowBits(o) + t.distance[DistanceSymbol(it, o)] + t.length[ls] + (ls == 63 ? 8 : 0);
  }
  return bits;
}

std::string ImplodeItems(const std::vector<Item>& items, Options o) {
  Trees t = ChooseTrees(items, o);
  return DescribeTrees(t, o) + EncodeItems(items, t, o);
}

std::string Implode(const std::string& data, Options o) { return ImplodeItems(FindItems(data, o), o); }

std::string Expand(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) {
    if (it.literal) {
      out.push_back(static_cast<char>(it.byte));
      continue;
    }
    // Copying byte by byte lets a match read its own output: literal a, then distance 1 and length
    // 4, gives aaaaa.
    for (unsigned i = 0; i < it.length; i++) {
      size_t from = out.size() - it.distance;  // wraps when before the start
      // After a single x, distance 3 and length 4 append two zeros, then x, then a copied zero.
      out.push_back(out.size() >= it.distance ? out[from] : '\0');
    }
  }
  return out;
}

qvtest::ZipEntry Imploded(const std::string& name, const std::string& compressed, uint16_t flags,
                          const std::string& plain) {
  // StoredEntry starts from the plain bytes, and the fields below turn the result into an imploded
  // member. Nothing compares compressed or flags with plain, so the caller must keep them matched.
  qvtest::ZipEntry m = qvtest::StoredEntry(name, plain);
  m.version_needed = 10;
  m.time = 0;
  m.date = 0x2821;  // 1 January 2000
  m.method = 6;
  m.flags = flags;
  m.data = compressed;
  return m;
}

}  // namespace imploder
