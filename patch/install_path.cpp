// Locating an installed product: the user's version file, the installation's
// instdb.ins, file URLs, and the line reader for the launcher's text files.
#include <dirent.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "patch/patch.h"
#include "patch/patch_messages.h"

namespace {

constexpr unsigned kSectionHeaderSize = 260;  // "[" + section + "]", at most 259 characters
constexpr char kProfileName[] = ".qversionrc";
constexpr char kVersionsSection[] = "Versions";
constexpr char kInstDbName[] = "instdb.ins";
constexpr char kSourcePathKey[] = "SourcePath";
constexpr char kFileScheme[] = "file://";
// Conversion flags handed to the runtime library's string conversion; their
// meaning is the library's business, the launcher only passes them on.
constexpr uint32_t kConversionFlags = 0x4566;

// String objects as the runtime library lays them out: a reference count,
// a length in characters, then the characters.
struct KorUString {
  int32_t refCount;
  int32_t length;
  uint16_t buffer[1];
};
struct KorString {
  int32_t refCount;
  int32_t length;
  char buffer[1];
};

typedef void (*UString2StringFn)(KorString** out, const uint16_t* chars, int32_t length,
                                 uint16_t encoding, uint32_t flags);
typedef void (*UStringNewFromAsciiFn)(KorUString** out, const char* ascii);
typedef int (*GetSystemPathFn)(KorUString* url, KorUString** path);
typedef uint16_t (*GetThreadTextEncodingFn)();
typedef void (*StringReleaseFn)(KorString* text);
typedef void (*UStringReleaseFn)(KorUString* text);

bool IsLineEnd(int c) { return c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsDirectory(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

bool GetHomeDir(char* out, unsigned size) {
  const char* home = getenv("HOME");
  if (home == nullptr) return false;
  CopyBounded(out, size, home);
  return true;
}

// A read error counts as the end of the file: without that a stream that
// fails (a directory opened as a file, an I/O error) would never reach its
// end and the readers would loop for ever.
bool ReadLineDone(FILE* stream) { return feof(stream) || ferror(stream); }

int ReadLine(FILE* stream, char* buffer, unsigned size) {
  if (size == 0) return 0;
  unsigned count = 0;
  if (stream != nullptr) {
    while (count + 1 < size && !ReadLineDone(stream)) {
      int c = fgetc(stream);
      // The end-of-file indication reads as the byte 0xFF and is dropped with it.
      if (c == EOF || c == 0xFF) continue;
      if (count == 0 && (c == ' ' || c == '\t')) continue;
      if (IsLineEnd(c)) {
        int next = fgetc(stream);
        if (next != EOF && !IsLineEnd(next)) ungetc(next, stream);
        break;
      }
      buffer[count++] = static_cast<char>(c);
    }
  }
  buffer[count] = '\0';
  return static_cast<int>(count);
}

bool ReadStringFromProfile(const char* path, const char* section, const char* key,
                           char* out, unsigned size) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return false;
  char header[kSectionHeaderSize];
  FormatBounded(header, sizeof header, "[%s]", section);
  size_t header_len = strlen(header);
  size_t key_len = strlen(key);
  bool inside = false;
  bool found = false;
  char line[kPathSize];
  while (!ReadLineDone(file)) {
    ReadLine(file, line, sizeof line);
    if (line[0] == '[') {
      if (inside) break;
      if (strncmp(line, header, header_len) == 0) inside = true;
      continue;
    }
    if (!inside || strncmp(line, key, key_len) != 0) continue;
    const char* rest = line + key_len;
    while (*rest != '\0' && isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (*rest != '=') continue;
    CopyBounded(out, size, rest + 1);
    found = true;
    break;
  }
  fclose(file);
  return found;
}

// The output is never longer than the input; it is held to one path buffer
// all the same, since callers pass 1024-byte buffers.
int unEscapeStr(const char* url, char* out) {
  const char* in = url;
  while (*in == ' ') ++in;
  if (strncmp(in, kFileScheme, strlen(kFileScheme)) == 0) in += strlen(kFileScheme);
  size_t n = 0;
  while (*in != '\0' && n + 1 < kPathSize) {
    if (*in == '%' && HexValue(in[1]) >= 0 && HexValue(in[2]) >= 0) {
      out[n++] = static_cast<char>(HexValue(in[1]) * 16 + HexValue(in[2]));
      in += 3;
      continue;
    }
    if (!IsLineEnd(*in)) out[n++] = *in;
    ++in;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

// The library is left loaded: the second patch step loads it again and gets
// the same handle.
bool GetSystemPathFromFileURL(const char* url, char* out) {
  char library[kPathSize];
  // A cut path would load some other file; the launcher then decodes itself.
  if (!JoinPath(library, sizeof library, gaTempDir, gaRuntimeLibName)) return false;
  void* handle = dlopen(library, RTLD_LAZY);
  if (handle == nullptr) {
    fprintf(stderr, kMsgCouldNotLoadDll, dlerror());
    return false;
  }
  auto to_string = reinterpret_cast<UString2StringFn>(dlsym(handle, "rtl_uString2String"));
  auto new_from_ascii =
      reinterpret_cast<UStringNewFromAsciiFn>(dlsym(handle, "rtl_uString_newFromAscii"));
  auto system_path =
      reinterpret_cast<GetSystemPathFn>(dlsym(handle, "osl_getSystemPathFromFileURL"));
  auto encoding =
      reinterpret_cast<GetThreadTextEncodingFn>(dlsym(handle, "osl_getThreadTextEncoding"));
  auto string_release = reinterpret_cast<StringReleaseFn>(dlsym(handle, "rtl_string_release"));
  auto ustring_release = reinterpret_cast<UStringReleaseFn>(dlsym(handle, "rtl_uString_release"));
  if (!to_string || !new_from_ascii || !system_path || !encoding || !string_release ||
      !ustring_release) {
    return false;
  }

  KorUString* url_string = nullptr;
  new_from_ascii(&url_string, url);
  KorUString* path_string = nullptr;
  bool result = false;
  if (system_path(url_string, &path_string) == 0) {
    KorString* bytes = nullptr;
    to_string(&bytes, path_string->buffer, path_string->length, encoding(), kConversionFlags);
    size_t length = bytes->length > 0 ? static_cast<size_t>(bytes->length) : 0;
    CopyBoundedN(out, kPathSize, bytes->buffer, length);
    ustring_release(path_string);
    string_release(bytes);
    result = true;
  }
  ustring_release(url_string);
  return result;
}

bool ReadInstDBInf(const char* directory, char* out) {
  char path[kPathSize];
  FormatBounded(path, sizeof path, "%s/%s", directory, kInstDbName);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return false;
  bool result = false;
  char line[kPathSize];
  while (!ReadLineDone(file)) {
    ReadLine(file, line, sizeof line);
    if (strcmp(line, "End") == 0) break;
    if (strncmp(line, kSourcePathKey, strlen(kSourcePathKey)) != 0) continue;
    const char* first = strchr(line, '"');
    const char* last = strrchr(line, '"');
    if (first != nullptr && last != first) {
      CopyBoundedN(out, kPathSize, first + 1, static_cast<size_t>(last - first - 1));
      result = true;
    }
    break;
  }
  fclose(file);
  return result;
}

bool FindInstallPath(const char* key, char* out, unsigned size) {
  char home[kPathSize];
  if (!GetHomeDir(home, sizeof home)) return false;
  char profile[kPathSize];
  FormatBounded(profile, sizeof profile, "%s/%s", home, kProfileName);
  char url[kPathSize];
  if (!ReadStringFromProfile(profile, kVersionsSection, key, url, sizeof url)) return false;

  char installation[kPathSize];
  if (!GetSystemPathFromFileURL(url, installation)) unEscapeStr(url, installation);

  char source[kPathSize];
  if (ReadInstDBInf(installation, source)) {
    CopyBounded(out, size, source);
    AppendBounded(out, size, kProgramSubdir);
    if (IsDirectory(out)) return true;
  }
  CopyBounded(out, size, installation);
  AppendBounded(out, size, kProgramSubdir);
  return IsDirectory(out);
}
