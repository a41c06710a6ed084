// The CAP file reader: a CAP file is a ZIP archive whose components converters usually write deflated, often
// with data descriptors after the data; libzip reads it through its central directory whatever the entries'
// method, and checks each entry's CRC as it is read.
#include <zip.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "terminal/TerminalException.h"
#include "terminal/card/ChipCommands.h"

namespace Orv::Middleware::Terminal {

namespace {

// The CAP components, in the order in which their data make up the load file.
constexpr std::array<std::string_view, 10> CapComponents = {
    "Header.cap", "Directory.cap",   "Import.cap", "Applet.cap",       "Class.cap",
    "Method.cap", "StaticField.cap", "Export.cap", "ConstantPool.cap", "RefLocation.cap"};

constexpr std::uint8_t HeaderComponentTag = 0x01;

// A load file is sent with a length of at most two bytes; more is never inflated into memory.
constexpr std::size_t MaxLoadFileSize = 0xFFFF;

[[noreturn]] void Damaged(const std::string& why) {
    throw TerminalException(TerminalError::InternalError, "The CAP file is damaged.", why);
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

Archive OpenArchive(const ByteVector& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        Damaged(why);
    }
    // Not ZIP_CHECKCONS: it refuses archives that every unzip reads, such as Info-ZIP's streamed ones, which
    // keep the uncompressed size in a local header whose entry has a data descriptor. The data are checked
    // against their CRC as they are read.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        Damaged(why);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

// Appends the inflated data of one entry; a CRC that does not match, a method libzip cannot read or an entry
// that inflates to more than a load file can hold refuses the archive.
void AppendEntry(zip_t* archive, zip_uint64_t index, ByteVector& loadFile) {
    const std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) Damaged(zip_strerror(archive));
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        const zip_int64_t read = zip_fread(entry.get(), chunk.data(), chunk.size());
        if (read < 0) Damaged(zip_file_strerror(entry.get()));
        if (read == 0) return;
        if (static_cast<std::size_t>(read) > MaxLoadFileSize - loadFile.size())
            throw TerminalException(TerminalError::InvalidArgument, "CAP file too large.");
        loadFile.insert(loadFile.end(), chunk.begin(), chunk.begin() + read);
    }
}

}  // namespace

ByteVector ReadCapFile(const std::string& path) {
    // Only a regular file is read: a folder opens as a stream too, with a size that is no size.
    std::error_code error;
    std::ifstream file;
    if (std::filesystem::is_regular_file(path, error)) file.open(path, std::ios::binary);
    if (!file.is_open() || !file)
        throw TerminalException(TerminalError::OpenFileFailed, "Unable to open CAP file.", path);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size <= 0)
        throw TerminalException(TerminalError::InternalError, "Unable to load CAP file to memory.");
    file.seekg(0, std::ios::beg);
    ByteVector bytes(static_cast<std::size_t>(size));
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size))
        throw TerminalException(TerminalError::InternalError, "Unable to load CAP file to memory.");
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != 'K')
        throw TerminalException(TerminalError::InternalError, "Loaded file is not a CAP file.");

    const Archive archive = OpenArchive(bytes);
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    ByteVector loadFile;
    for (std::string_view component : CapComponents) {
        for (zip_int64_t index = 0; index < entries; ++index) {
            const char* entryName =
                zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
            if (entryName == nullptr) Damaged(zip_strerror(archive.get()));
            // Components sit in the package's folder; only the base name counts.
            const std::string_view name(entryName);
            const std::size_t slash = name.rfind('/');
            if ((slash == std::string_view::npos ? name : name.substr(slash + 1)) == component)
                AppendEntry(archive.get(), static_cast<zip_uint64_t>(index), loadFile);
        }
    }
    // Every load file begins with the package's Header component (tag 1): an archive without one holds no
    // package the card could load.
    if (loadFile.empty() || loadFile.front() != HeaderComponentTag)
        throw TerminalException(TerminalError::InternalError, "Loaded file is not a CAP file.",
                                "no Header component");
    return loadFile;
}

}  // namespace Orv::Middleware::Terminal
