// Stand-in for the product's runtime library, as far as the launcher uses it:
// reference-counted strings (32-bit count, 32-bit length, then 16-bit units
// or bytes), file-URL to system-path conversion and the thread's text
// encoding.
//
// It is deliberately stricter and a little different from the launcher's own
// URL decoding so that a test can tell which of the two produced a path:
//   - the host part is understood: 'file:///x' and 'file://localhost/x' both
//     give '/x' (the launcher's own decoding turns the latter into
//     'localhost/x'); any other host, or a URL that is not a file URL, is
//     refused with a nonzero result;
//   - the decoded bytes must be UTF-8 and '%' must be followed by two
//     hexadecimal digits, else the URL is refused.
// The byte conversion honours only the encoding this library reports and
// the flags value the launcher is meant to pass; with anything else every
// character comes out as '?', which makes a wrong call visible.
// kor_standin_live_strings() tells tests whether every string was released.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

struct rtl_uString {
  int32_t refCount;
  int32_t length;
  uint16_t buffer[1];
};

struct rtl_String {
  int32_t refCount;
  int32_t length;
  char buffer[1];
};

}  // extern "C"

namespace {

// Not a real encoding number: a value above 255 so that a caller that keeps
// only the low byte ends up with the '?' conversion.
constexpr uint16_t kStandinUtf8 = 0x0176;
constexpr uint32_t kExpectedFlags = 0x4566;
constexpr int kNoError = 0;
constexpr int kInvalidUrl = 1;
constexpr char kScheme[] = "file://";
constexpr char kLocalHost[] = "localhost";

int32_t gnLiveStrings = 0;

rtl_uString* NewUString(int32_t length) {
  size_t bytes = sizeof(rtl_uString) + sizeof(uint16_t) * static_cast<size_t>(length);
  rtl_uString* s = static_cast<rtl_uString*>(calloc(1, bytes));
  if (s == nullptr) abort();
  s->refCount = 1;
  s->length = length;
  ++gnLiveStrings;
  return s;
}

rtl_String* NewString(int32_t length) {
  rtl_String* s = static_cast<rtl_String*>(calloc(1, sizeof(rtl_String) + static_cast<size_t>(length)));
  if (s == nullptr) abort();
  s->refCount = 1;
  s->length = length;
  ++gnLiveStrings;
  return s;
}

[[maybe_unused]] int Hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes UTF-8 bytes into UTF-16 units; returns the number of units, or -1
// for malformed input. units must have room for count entries.
[[maybe_unused]] int32_t Utf8ToUtf16(const unsigned char* bytes, int32_t count, uint16_t* units) {
  int32_t n = 0;
  for (int32_t i = 0; i < count;) {
    unsigned c = bytes[i];
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + extra >= count) return -1;  // bad lead byte or cut-off sequence
    uint32_t code = extra == 0 ? c : c & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return -1;
      code = (code << 6) | (next & 0x3F);
    }
    i += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 | (code >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 | (code & 0x3FF));
    } else {
      units[n++] = static_cast<uint16_t>(code);
    }
  }
  return n;
}

// Encodes UTF-16 units as UTF-8 into out (room for 4 bytes per unit);
// returns the number of bytes.
int32_t Utf16ToUtf8(const uint16_t* units, int32_t count, char* out) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t code = units[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out[n++] = static_cast<char>(code);
    } else if (code < 0x800) {
      out[n++] = static_cast<char>(0xC0 | (code >> 6));
      out[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out[n++] = static_cast<char>(0xE0 | (code >> 12));
      out[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out[n++] = static_cast<char>(0xF0 | (code >> 18));
      out[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return n;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t kor_standin_live_strings() { return gnLiveStrings; }

__attribute__((visibility("default"))) void rtl_uString_release(rtl_uString* text) {
  if (text == nullptr) return;
  if (--text->refCount == 0) {
    free(text);
    --gnLiveStrings;
  }
}

__attribute__((visibility("default"))) void rtl_string_release(rtl_String* text) {
  if (text == nullptr) return;
  if (--text->refCount == 0) {
    free(text);
    --gnLiveStrings;
  }
}

__attribute__((visibility("default"))) void rtl_uString_newFromAscii(rtl_uString** out,
                                                                     const char* ascii) {
  int32_t length = static_cast<int32_t>(strlen(ascii));
  rtl_uString* s = NewUString(length);
  for (int32_t i = 0; i < length; ++i) s->buffer[i] = static_cast<unsigned char>(ascii[i]);
  if (*out != nullptr) rtl_uString_release(*out);
  *out = s;
}

__attribute__((visibility("default"))) uint16_t osl_getThreadTextEncoding() { return kStandinUtf8; }

__attribute__((visibility("default"))) void rtl_uString2String(rtl_String** out,
                                                               const uint16_t* chars,
                                                               int32_t length, uint16_t encoding,
                                                               uint32_t flags) {
  bool honoured = encoding == kStandinUtf8 && flags == kExpectedFlags;
  rtl_String* s = NewString(honoured ? 4 * length : length);
  if (honoured) {
    s->length = Utf16ToUtf8(chars, length, s->buffer);
  } else {
    memset(s->buffer, '?', static_cast<size_t>(length));
  }
  s->buffer[s->length] = '\0';
  if (*out != nullptr) rtl_string_release(*out);
  *out = s;
}

#ifndef KOR_STANDIN_WITHOUT_PATH_CONVERSION
__attribute__((visibility("default"))) int osl_getSystemPathFromFileURL(rtl_uString* url,
                                                                        rtl_uString** path) {
  // File URLs are ASCII; anything else is not one.
  int32_t length = url->length;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return kInvalidUrl;
  for (int32_t i = 0; i < length; ++i) {
    if (url->buffer[i] == 0 || url->buffer[i] > 0x7F) {
      free(text);
      return kInvalidUrl;
    }
    text[i] = static_cast<char>(url->buffer[i]);
  }
  text[length] = '\0';

  int result = kInvalidUrl;
  const char* rest = text;
  const char* host_end = nullptr;
  if (strncmp(rest, kScheme, strlen(kScheme)) == 0) {
    rest += strlen(kScheme);
    host_end = strchr(rest, '/');
  }
  if (host_end != nullptr) {
    size_t host_len = static_cast<size_t>(host_end - rest);
    bool local = host_len == 0 ||
                 (host_len == strlen(kLocalHost) && strncmp(rest, kLocalHost, host_len) == 0);
    if (local) {
      size_t count = strlen(host_end);
      unsigned char* bytes = static_cast<unsigned char*>(malloc(count + 1));
      int32_t n = 0;
      bool ok = bytes != nullptr;
      for (const char* c = host_end; ok && *c != '\0'; ++c) {
        if (*c != '%') {
          bytes[n++] = static_cast<unsigned char>(*c);
          continue;
        }
        int hi = Hex(c[1]);
        int lo = hi < 0 ? -1 : Hex(c[2]);
        if (lo < 0 || (hi == 0 && lo == 0)) {
          ok = false;
          break;
        }
        bytes[n++] = static_cast<unsigned char>(hi * 16 + lo);
        c += 2;
      }
      if (ok) {
        rtl_uString* s = NewUString(n * 2);
        int32_t units = Utf8ToUtf16(bytes, n, s->buffer);
        if (units >= 0) {
          s->length = units;
          if (*path != nullptr) rtl_uString_release(*path);
          *path = s;
          result = kNoError;
        } else {
          rtl_uString_release(s);
        }
      }
      free(bytes);
    }
  }
  free(text);
  return result;
}
#endif

}  // extern "C"
