// The extraction run: batches of selected central records, their local
// headers, the overwrite rules with their questions, and the per-entry checks
// and decoding.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "unzip/internal.h"
#include "unzip/messages.h"
#include "unzip/unzip.h"

int32_t kx_entries_not_written;

void KX_Init_extract() { kx_entries_not_written = 0; }

namespace {

struct Run {
  int result;
  int32_t entry;       // selected entry in hand, across batches; -1 before the first
  unsigned batch;      // completed batches
  uint16_t skipped;    // matched entries refused by record_entry_info
  uint16_t remaining;  // central records still to read
};

int raise(int result, int r) { return r > result ? r : result; }

// --- Central phase -------------------------------------------------------

// Reads one string of a record (do_string's option); a warning is kept in the
// run's result, and false means the record cannot be read on.
bool read_string(Run* run, unsigned length, int option) {
  int r = do_string(length, option);
  if (r != PK_OK) run->result = raise(run->result, r);
  return r <= PK_WARN;
}

// Reads one central record with its strings; false ends the central reading.
bool read_central_record(Run* run, unsigned j) {
  if (read_sig() == 0) {
    run->result = PK_EOF;
    return false;
  }
  if (memcmp(sig, central_hdr_sig, 4) != 0) {
    kx_error(kCentSigMsg, run->batch * DIR_BLKSIZ + j);
    kx_error("%s", ReportMsg);
    run->result = raise(run->result, PK_BADERR);
    return false;
  }
  int r = process_cdir_file_hdr();
  if (r != PK_OK) {
    run->result = r;
    return false;
  }
  if (!read_string(run, crec.file_name_length, kStringFileName)) {
    kx_error(kBadFilenameLength, filename, kWhereCentral);
    return false;
  }
  if (!read_string(run, crec.extra_field_length, kStringExtraField)) {
    kx_error(kBadExtraFieldLength, filename, kWhereCentral);
    return false;
  }
  if (!read_string(run, crec.file_comment_length, kStringSkip)) {
    kx_error(kBadCommentLength, filename);
    return false;
  }
  return true;
}

unsigned read_batch(Run* run) {
  unsigned j = 0;
  while (run->remaining != 0 && j < DIR_BLKSIZ) {
    --run->remaining;
    pInfo = &info[j];
    if (!read_central_record(run, j)) {
      run->remaining = 0;
      break;
    }
    for (const char** p = fnv; *p; ++p) {
      if (!match(filename, *p)) continue;
      matched = 1;
      if (record_entry_info() == 0) {
        CopyBounded(info[j].name, sizeof info[j].name, filename);
        ++j;
      } else {
        ++run->skipped;
        ++kx_entries_not_written;
      }
      break;
    }
  }
  return j;
}

// --- Local phase ---------------------------------------------------------

// Moves to the entry's local header and reads it with its strings.
bool read_local_header(Run* run) {
  int64_t position = static_cast<int64_t>(pInfo->local_header_offset) + extra_bytes;
  if (position < 0) {
    kx_error(SeekMsg, ReportMsg);
    run->result = raise(run->result, PK_BADERR);
    return false;
  }
  if (position > INT32_MAX || seek_archive(static_cast<int32_t>(position)) != PK_OK) {
    kx_error(kBadZipfileOffset, run->entry, kOffsetLseek);
    run->result = raise(run->result, PK_BADERR);
    return false;
  }
  int got = read_sig();
  if (got == 0 || memcmp(sig, local_hdr_sig, 4) != 0) {
    kx_error(kBadZipfileOffset, run->entry, got == 0 ? kOffsetEof : kOffsetNoLocalSig);
    run->result = raise(run->result, PK_BADERR);
    return false;
  }
  int r = process_local_file_hdr();
  if (r != PK_OK) {
    kx_error(kBadLocalHeader, run->entry);
    run->result = r;
    return false;
  }
  if (!read_string(run, lrec.file_name_length, kStringFileName)) {
    kx_error(kBadFilenameLength, filename, kWhereLocal);
    return false;
  }
  // An empty local name would leave filename as the last name read, which
  // is another entry's: the entry keeps the name of its central record.
  if (lrec.file_name_length == 0) CopyBounded(filename, sizeof filename, pInfo->name);
  free(extra_field);
  extra_field = nullptr;
  if (!read_string(run, lrec.extra_field_length, kStringExtraField)) {
    kx_error(kBadExtraFieldLength, filename, kWhereLocal);
    return false;
  }
  return true;
}

enum Decision { kSkip, kExtract, kAsk };

Decision by_age(int k, bool new_name) {
  if (k < 0) return fflag && !new_name ? kSkip : kExtract;
  if (overwrite_none) return kSkip;
  if (k > 0 && uflag && !new_name) return kSkip;
  if (overwrite_all || force_flag) return kExtract;
  return kAsk;
}

// Asks for a new name; false at end of input.
bool ask_new_name() {
  do {
    kx_error(kNewNameQuestion);
    fflush(stderr);
    if (!kx_readline(filename, FILNAMSIZ)) return false;
    size_t n = strlen(filename);
    if (n > 0 && filename[n - 1] == '\n') filename[n - 1] = '\0';
  } while (filename[0] == '\0');
  return true;
}

enum Answer { kAnswerExtract, kAnswerSkip, kAnswerRename, kAnswerUnanswered };

// The replace question. At end of input the entry is skipped: the answer
// buffer still holds the previous answer, which could ask again forever.
Answer ask_replace() {
  for (;;) {
    kx_error(kReplaceQuestion, filename);
    fflush(stderr);
    if (!kx_readline(answerbuf, kAnswerSize)) return kAnswerUnanswered;
    switch (answerbuf[0]) {
      case 'y':
      case 'Y':
        return kAnswerExtract;
      case 'A':
        overwrite_all = 1;
        overwrite_none = 0;
        return kAnswerExtract;
      case 'n':
        return kAnswerSkip;
      case 'N':
        overwrite_none = 1;
        overwrite_all = 0;
        force_flag = 0;
        return kAnswerSkip;
      case 'r':
      case 'R':
        return kAnswerRename;
      default:
        kx_error(kInvalidResponse, answerbuf[0]);
    }
  }
}

enum Verdict {
  kWrite,       // extract the entry
  kPassOver,    // nothing to write, or not to be written by choice
  kNotWritten,  // to be written, but it cannot be (or the answer never came)
};

// Maps the name and applies the overwrite rules.
Verdict may_extract(Run* run) {
  bool new_name = false;
  for (;;) {
    int r = mapname(!fflag || new_name);
    if (r == 2) return kPassOver;
    if (r == 3) {
      if (run->result <= PK_WARN) run->result = PK_ERR;
      return kNotWritten;
    }
    switch (by_age(check_for_newer(filename), new_name)) {
      case kSkip: return kPassOver;
      case kExtract: return kWrite;
      case kAsk: break;
    }
    switch (ask_replace()) {
      case kAnswerExtract: return kWrite;
      case kAnswerSkip: return kPassOver;
      case kAnswerUnanswered: return kNotWritten;
      case kAnswerRename:
        if (!ask_new_name()) return kNotWritten;
        new_name = true;
    }
  }
}

struct SavedPosition {
  int32_t bufstart;
  ptrdiff_t offset;
  int count;
};

// Returns false when the run must end at once (the user stopped on a full disk).
bool visit_batch(Run* run, unsigned j) {
  for (unsigned i = 0; i < j; ++i) {
    run->entry = static_cast<int32_t>(run->batch * DIR_BLKSIZ + i);
    pInfo = &info[i];
    if (!read_local_header(run)) {
      ++kx_entries_not_written;
      continue;
    }
    if (!tflag && !cflag) {
      Verdict v = may_extract(run);
      if (v == kNotWritten) ++kx_entries_not_written;
      if (v != kWrite) continue;
    }
    disk_full = 0;
    int r = extract_or_test_entry();
    if (r != PK_OK) {
      ++kx_entries_not_written;
      run->result = raise(run->result, r);
      if (disk_full > 1) {
        kx_entries_not_written += static_cast<int32_t>(j - i - 1);  // never visited
        return false;
      }
    }
  }
  return true;
}

void print_summary(const Run& run) {
  int tested = run.entry + 1;
  if (run.result != PK_OK)
    kx_status(kSummaryErrors, zipfn);
  else if (tested == 0)
    kx_status(kSummaryNoneTested, zipfn);
  else
    kx_status(kSummaryOk, zipfn, tested, tested == 1 ? "" : "s");
  if (run.skipped != 0) kx_status(kSummarySkipped, run.skipped, run.skipped == 1 ? "" : "s");
}

}  // namespace

int extract_or_test_files() {
  Run run = {PK_OK, -1, 0, 0, ecrec.total_entries};
  while (run.remaining != 0) {
    unsigned j = read_batch(&run);
    SavedPosition saved = {cur_zipfile_bufstart, inptr - inbuf, incnt};
    if (!visit_batch(&run, j)) return run.result;
    archive_seek(saved.bufstart);
    ssize_t got = archive_read(inbuf, INBUFSIZ);
    (void)got;  // the saved count says how much of the block is valid
    cur_zipfile_bufstart = saved.bufstart;
    inptr = inbuf + saved.offset;
    incnt = saved.count;
    ++run.batch;
  }
  read_sig();
  if (memcmp(sig, end_central_sig, 4) != 0) {
    kx_error(kEndSigMsg);
    kx_error("%s", ReportMsg);
    if (run.result == PK_OK) run.result = PK_WARN;
  }
  if (tflag && quietflg == 1) print_summary(run);
  if (run.skipped != 0 && run.result == PK_OK) run.result = PK_WARN;
  return run.result;
}

int check_for_newer(const char* path) {
  // lstat first: for anything but a link it is the status stat would give,
  // and a name that is not there at all need not be looked up again when
  // the output file is created.
  bool found = lstat(path, &statbuf) == 0;
  kx_note_absent(!found && errno == ENOENT ? path : nullptr);
  if (!found) return -1;
  if (S_ISLNK(statbuf.st_mode) && stat(path, &statbuf) != 0) return -1;
  int64_t existing = statbuf.st_mtime;
  if (existing & 1) ++existing;  // DOS times have 2-second steps
  int64_t entry_time = dos_to_unix_time(lrec.last_mod_file_date, lrec.last_mod_file_time);
  return existing >= entry_time ? 1 : 0;
}
