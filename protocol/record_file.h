// Lines appended to a file (a recording, or acmeter-cli's stdout) so that
// the file only ever holds whole lines, and its header only at its start:
// - a write that fails (disk full) is cut back to the size before it;
// - a file whose last line has no line end (a writer killed mid-row, a disk
//   that filled under an older program) gets that half line cut away before
//   anything is appended: every line this program writes ends in "\n", so
//   such a tail was never a whole line, and cutting it loses nothing whole;
// - the header goes only where the file is empty, decided under an
//   exclusive lock: two writers on one new file give one header, a file
//   emptied by logrotate's copytruncate gets one again;
// - a file opened by path is checked for rotation before every append: a new
//   file at the path (logrotate's move and create) is opened and written;
// - a file that is not empty must start with this header: rows of another
//   column set (an older version's, another program's) are never mixed
//   into it, the file is refused instead.
// Outputs that are not regular files (pipes, FIFOs, terminals, devices) get
// the header before their first line and are written as they are.
// Plain POSIX; Linux for /proc/self/fd.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace acm {

class RecordFile {
public:
    // path opened for appending, created when missing. Never waits: a FIFO
    // that no program reads is refused, and so is a file that holds rows
    // but does not start with header. nullptr, and why in *error, when it
    // cannot be opened.
    static std::unique_ptr<RecordFile> open(const std::string &path, std::string header,
                                            std::string *error);
    // An output already open (stdout): written at its end, never reopened or
    // closed. nullptr, and why in *error, for a regular file that holds
    // rows but does not start with header.
    static std::unique_ptr<RecordFile> adopt(int fd, std::string header, std::string *error);
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // Appends lines (whole lines, each ending in "\n"; may be empty, to
    // write just the header where it is due). false and why in *error when
    // the write failed; a regular file then holds nothing of it.
    bool append(std::string_view lines, std::string *error);

    // A regular file (with the checks above) rather than a stream.
    bool regular() const { return isRegular; }

    // A last line longer than this is nobody's half row (a row is about
    // 200 bytes): it is ended with a line end instead of cut.
    static constexpr long MaxHalfLine = 1024;

private:
    RecordFile(int fd, std::string path, std::string header, bool owned);
    void inspect();
    bool followPath(std::string *error);
    bool appendRegular(std::string_view lines, std::string *error);
    bool startsRight(std::string *error);
    bool sameFormat(off_t size, std::string *error) const;

    int fd = -1;
    int readFd = -1;          // the same file for reading its end; -1 if unreadable
    const std::string path;   // empty when adopted
    const std::string header;
    const bool owned;
    bool isRegular = false;
    bool headerWritten = false;   // for a stream
    bool formatChecked = false;   // a regular file's first line, once per file
};

}   // namespace acm
