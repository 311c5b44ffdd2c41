// Every text the engine shows, in one place. The texts are the engine's
// interface (callers and users compare them), so they stand here exactly as
// they are written out; none of them ends with a line feed.
#pragma once

// --- Archive directory -------------------------------------------------------
inline constexpr char kZipfileComment[] = "[%s] comment:";
inline constexpr char kCommentTruncated[] = "caution:  zipfile comment truncated";
// Adjacent literals join with nothing between them, so the spaces that open each piece are the
// only gap: "two-part archive;" runs straight into five spaces and "attempting". Dropping them
// glues words together.
inline constexpr char kTwoPartArchive[] =
    "     Warning:  zipfile claims to be disk 2 of a two-part archive;"
    "     attempting to process anyway.  If no further errors occur, this"
    "     archive was probably created by PAK v2.51 or earlier.  This bug"
    "     was reported to NoGate in March 1991 and was supposed to have been"
    "     fixed by mid-1991; as of mid-1992 it still hadn't been.";
inline constexpr char kMultiDisk[] =
    "error:  zipfile is part of multi-disk archive (sorry, not supported).";
// %ld reads a long, and a variadic call such as kx_error converts no int32_t to it, so a 32-bit
// count like extra_bytes has to be cast to long first.
inline constexpr char kMissingBytes[] =
    "error:  missing %ld bytes in zipfile (attempting to process anyway)";
inline constexpr char kNullCentralOffset[] =
    "error:  NULL central directory offset (attempting to process anyway)";
inline constexpr char kExtraBytes[] =
    "warning:  extra %ld bytes at beginning or within zipfile"
    "          (attempting to process anyway)";
inline constexpr char kZipfileEmpty[] = "warning:  zipfile is empty";
inline constexpr char kCentralDirNotFound[] =
    "error:  start of central directory not found; zipfile corrupt.";
inline constexpr char kCentralDirTooLong[] =
    "error:  reported length of central directory is %d bytes too"
    "        long (Atari STZIP zipfile?  Drumlow ZIPSPLIT zipfile?)."
    "        Compensating...";
// The archive name fills %s. With the 1024 characters zipfn can hold, name and text together still
// fit the 4 * 1025 + 512 = 4612 bytes vprint formats into, so nothing is cut.
inline constexpr char kEndRecordNotFound[] =
    "File:  %s     End-of-central-directory signature not found.  Either this file is not"
    "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
    "     latter case the central directory and zipfile comment will be found on"
    "     the last disk(s) of this archive.";
inline constexpr char kFilenameTooLong[] = "warning:  filename too long--truncating.";
inline constexpr char kTruncatedName[] = "[ %s ]";
// %d is right for a uint16_t length such as extra_field_length: it is promoted to int when passed,
// so even 65535 prints unchanged.
inline constexpr char kExtraFieldTooLong[] =
    "warning:  extra field too long (%d).  Ignoring...";

// --- Extraction run ----------------------------------------------------------
inline constexpr char kCentSigMsg[] =
    "error:  expected central file header signature not found (file #%u).";
inline constexpr char kEndSigMsg[] =
    "warning:  didn't find end-of-central-dir signature at end of central dir.";
// Takes the name first and a word for the place second: "a.txt" and "central" give "a.txt:  bad
// filename length (central)".
inline constexpr char kBadFilenameLength[] = "%s:  bad filename length (%s)";
inline constexpr char kBadExtraFieldLength[] = "%s:  bad extra field length (%s)";
// Has one %s, unlike the two texts before it, so it has no room for a place.
inline constexpr char kBadCommentLength[] = "%s:  bad file comment length";
inline constexpr char kWhereCentral[] = "central";
inline constexpr char kWhereLocal[] = "local";
// The number comes first and the reason second; 3 and "EOF" give "file #3:  bad zipfile offset
// (EOF)". Swapped arguments would make %s read a number as a pointer.
inline constexpr char kBadZipfileOffset[] = "file #%d:  bad zipfile offset (%s)";
inline constexpr char kOffsetLseek[] = "lseek";
inline constexpr char kOffsetEof[] = "EOF";
inline constexpr char kOffsetNoLocalSig[] = "can't find local header sig";
inline constexpr char kBadLocalHeader[] = "file #%d:  bad local header";
// Case matters in the answer: n and N are different choices, so a reply must not be folded to one
// case before it is compared. The closing space keeps the typed answer off the colon.
inline constexpr char kReplaceQuestion[] =
    "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
inline constexpr char kNewNameQuestion[] = "new name: ";
inline constexpr char kInvalidResponse[] = "error:  invalid response [%c]";
inline constexpr char kSummaryErrors[] = "At least one error was detected in %s.";
inline constexpr char kSummaryNoneTested[] = "Caution:  zero files tested in %s.";
// The last %s is the plural ending, "" or "s": with 1 and "" it reads "for the 1 file tested",
// with 2 and "s" "for the 2 files tested".
inline constexpr char kSummaryOk[] = "No errors detected in %s for the %d file%s tested.";
inline constexpr char kSummarySkipped[] =
    "%d file%s skipped because of unsupported compression or encoding.";

// --- Name mapping ------------------------------------------------------------
inline constexpr char kMapOutOfMemory[] = "mapname:  out of memory [%s]";
inline constexpr char kMapConversionFailed[] = "mapname:  conversion of [%s] failed";
inline constexpr char kMapUnableToProcess[] = "mapame:  unable to process [%s]";
inline constexpr char kMapNotDirectory[] = "mapname:  %s exists but is not a directory";

// --- Byte input and output stream --------------------------------------------
inline constexpr char kCantOpenZipfile[] = "error:  can't open zipfile [ %s ]";
// The engine keeps archive positions and ziplen in int32_t, whose largest value is 2147483647, one
// byte short of 2 GiB.
inline constexpr char kZipfileTooLarge[] =
    "error:  zipfile [ %s ] is 2 GiB or larger (not supported)";
inline constexpr char kDiskFullQuestion[] =
    "%s:  write error (disk full?).  Continue? (y/n/^C) ";
inline constexpr char kCannotDeleteOldCopy[] = "%s:  cannot delete old copy";
inline constexpr char kCannotCreate[] = "%s:  cannot create";
inline constexpr char kCantSetTime[] = "error:  can't set the time for %s";

// --- Entry checks and decoding -----------------------------------------------
inline constexpr char kSkipVersion[] =
    " skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)";
inline constexpr char kVersionVms[] = "VMS";
inline constexpr char kVersionPk[] = "PK";
inline constexpr char kVmsQuestion[] = "%s:  stored in VMS format.  Extract anyway? (y/n) ";
// %-22s pads a short name on the right to 22 columns but never cuts a long one: "a.txt" gets 17
// spaces, while a 30-character name pushes the rest of the line along.
inline constexpr char kSkipMethod[] = " skipping: %-22s  compression method %d";
inline constexpr char kSkipEncrypted[] = " skipping: %-22s  encrypted (not supported)";
inline constexpr char kTesting[] = "  Testing: %-22s ";
// The leading spaces bring this text and the four after it to 12 characters up to the colon, so
// the names start in the same column. A new verb needs the same width.
inline constexpr char kExtracting[] = " Extracting: %-22s ";
inline constexpr char kUnShrinking[] = "UnShrinking: %-22s ";
inline constexpr char kExpanding[] = "  Expanding: %-22s ";
inline constexpr char kExploding[] = "  Exploding: %-22s ";
inline constexpr char kInflating[] = "  Inflating: %-22s ";
inline constexpr char kSymlinkIgnored[] = "  warning:  symbolic link ignored";
inline constexpr char kSymlinkError[] = "symlink error";
inline constexpr char kUnknownMethod[] = "%s:  unknown compression method";
// The two %s stand back to back, so the first string must bring its own closing space:
// kInflateBadLong and "a.txt" give "data for a.txt".
inline constexpr char kDecodeErrorLong[] = "  error:  %s%s";
// Takes a complete phrase and no name, which is why the Short texts end without a space and the
// Long ones with one.
inline constexpr char kDecodeErrorShort[] = "  error:  %s";
inline constexpr char kExplodeNoMemLong[] = "not enough memory to explode ";
inline constexpr char kExplodeNoMemShort[] = "not enough memory for explode operation";
inline constexpr char kExplodeBadLong[] = "invalid compressed (imploded) data for ";
inline constexpr char kExplodeBadShort[] = "invalid compressed data for explode format";
inline constexpr char kInflateNoMemLong[] = "not enough memory to inflate ";
inline constexpr char kInflateNoMemShort[] = "not enough memory for inflate operation";
inline constexpr char kInflateBadLong[] = "invalid compressed (deflated) data for ";
inline constexpr char kInflateBadShort[] = "invalid compressed data for inflate format";
inline constexpr char kProbablyCorrupt[] = "%s:  probably corrupt";
inline constexpr char kBadCrcName[] = "%-22s: ";
// %08lx reads an unsigned long, so a uint32_t CRC needs a cast. It pads with zeros to eight
// digits: 0x1a2b prints as 00001a2b. The computed value goes first, the expected one second.
inline constexpr char kBadCrc[] = " Bad CRC %08lx  (should be %08lx)";
inline constexpr char kTestOk[] = " OK";

// --- Inflate -------------------------------------------------------------------
// A Huffman tree of a dynamic block that leaves codes unused.
inline constexpr char kIncompleteLiteralTree[] = " incomplete literal tree";
inline constexpr char kIncompleteDistanceTree[] = " incomplete distance tree";

// --- Results in words (kx_result_text), one short phrase per code ---------------
struct ResultText {
  // One of the PK_ values of unzip.h, written as a number because this header does not include
  // that one; the two must be kept in step by hand.
  int code;
  // Points to a string literal, so it stays valid for the whole run and a caller of kx_result_text
  // must not free it.
  const char* text;
};
// The codes have gaps (3 is followed by 5, 11 by 51), so kx_result_text compares them one by one
// instead of indexing. Order does not matter to it, but of two rows with the same code only the
// first would be found.
inline constexpr ResultText kResultTexts[] = {
    {0, "success"},
    {1, "warning: something was odd or left out"},
    {2, "error in the archive or an entry"},
    {3, "error in the archive's structure"},
    {5, "out of memory while decoding"},
    {9, "cannot open the archive or not a zipfile"},
    {11, "one part of a multi-disk archive"},
    {51, "unexpected end of the archive"},
    {103, "an entry's crc does not match"},
    {502, "cannot create an output file"},
    {504, "disk full, stopped"},
    {505, "disk full at an entry's last write, stopped"},
    {1001, "archive not found"},
    {1002, "no memory for the input or output block"},
    {1111, "no entry matched"},
};
// Returned when no row matches, for example for code 4, so kx_result_text never gives a null
// pointer.
inline constexpr char kResultUnknown[] = "unknown result";
