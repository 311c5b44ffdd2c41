// A test-only imploder (ZIP method 6), written from PKWARE's published
// description of the Imploding method, so that the tests can make imploded
// entries of every kind and streams with chosen faults.
//
// An imploded entry is: the tree descriptions (literal tree only with three
// trees, then length, then distance), each a compressed list of bit lengths,
// followed by the items, packed least significant bit first. An item is a
// 1 bit and a literal (coded with the literal tree, or 8 plain bits), or a
// 0 bit, the low distance bits (6 for the 4K dictionary, 7 for 8K), the
// coded upper 6 distance bits, and the coded length (symbol 63 followed by
// one more byte).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace imploder {

struct Options {
  bool big_dictionary;  // 8K (flag bit 1) instead of 4K
  bool literal_tree;    // three trees (flag bit 2) instead of two
};

// General purpose bit flags of an entry imploded with these options.
uint16_t Flags(Options o);
unsigned MinMatch(Options o);     // 3 with a literal tree, else 2
unsigned MaxMatch(Options o);     // MinMatch + 63 + 255
unsigned MaxDistance(Options o);  // 8192 or 4096
unsigned LowBits(Options o);      // 7 or 6

struct Item {
  bool literal;
  uint8_t byte;       // literal
  unsigned distance;  // match: 1..MaxDistance
  unsigned length;    // match: MinMatch..MaxMatch
};
Item Literal(uint8_t c);
Item Match(unsigned distance, unsigned length);

// Bit lengths (1..16) of every symbol: 256 literals (empty without a literal
// tree), 64 length symbols, 64 distance symbols.
struct Trees {
  std::vector<unsigned> literal, length, distance;
};

// Greedy LZ77 parse of data within the dictionary.
std::vector<Item> FindItems(const std::string& data, Options o);
// Length-limited Huffman lengths for the items' symbol counts; every symbol
// gets a code, as a tree description cannot leave one out.
Trees ChooseTrees(const std::vector<Item>& items, Options o);
// The compressed bit-length list: a count byte, then one byte per run of up
// to 16 equal lengths (high nibble run length - 1, low nibble length - 1).
std::string DescribeTree(const std::vector<unsigned>& lengths);
// The descriptions of all trees of o, in stream order.
std::string DescribeTrees(const Trees& t, Options o);
// The items' bit stream alone, padded to a whole byte.
std::string EncodeItems(const std::vector<Item>& items, const Trees& t, Options o);

// Bits the items take in the stream, before the padding.
size_t CountBits(const std::vector<Item>& items, const Trees& t, Options o);

// Whole entries: descriptions followed by the items.
std::string ImplodeItems(const std::vector<Item>& items, Options o);
std::string Implode(const std::string& data, Options o);

// What the items expand to (bytes before the start read as zeros).
std::string Expand(const std::vector<Item>& items);

// A ZIP member with method 6 and the flags of the imploding options, whose
// CRC and size are those of `plain`; version needed 1.0 and a 2000-01-01
// time stamp, as an imploding archiver of that time writes them.
qvtest::ZipEntry Imploded(const std::string& name, const std::string& compressed, uint16_t flags,
                          const std::string& plain);

}  // namespace imploder
