// The job document reader over the generated bindings.
#include "webservice/JobDocument.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "terminal/TerminalException.h"
#include "webservice/JobTextMarkup.h"

namespace Orv::Middleware::Cas {

using Terminal::TerminalError;
using Terminal::TerminalException;

// Where the parser's bytes come from: a file descriptor or a buffer, counted against the size limit so that
// an oversized document is cut off while it is read rather than after it has been taken in whole.
struct JobDocumentReader::Source {
    int fd = -1;
    std::string_view text;
    std::size_t position = 0;
    std::size_t total = 0;
    std::size_t limit = 0;
    bool tooLarge = false;
    bool readFailed = false;
    bool compressed = false;
    JobTextMarkupCheck markup;
};

namespace {

std::size_t Receive(struct soap* context, char* buffer, std::size_t length) {
    auto* source = static_cast<JobDocumentReader::Source*>(context->user);
    if (source->tooLarge || source->readFailed || source->compressed) return 0;
    std::size_t count = 0;
    if (source->fd >= 0) {
        ssize_t got;
        do {
            got = ::read(source->fd, buffer, length);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            source->readFailed = true;
            return 0;
        }
        count = static_cast<std::size_t>(got);
    } else {
        count = std::min(length, source->text.size() - source->position);
        std::memcpy(buffer, source->text.data() + source->position, count);
        source->position += count;
    }
    // The runtime would inflate gzip input of its own accord, past any limit on what is read here; a job
    // document is plain XML, which never begins with the gzip magic byte.
    if (source->total == 0 && count > 0 && static_cast<unsigned char>(buffer[0]) == 0x1F) {
        source->compressed = true;
        return 0;
    }
    source->total += count;
    if (source->total > source->limit) {
        source->tooLarge = true;
        return 0;
    }
    source->markup.Feed(buffer, count);
    return count;
}

void Cleanse(JobDocument::xsd__hexBinary* binary) noexcept {
    if (binary != nullptr && binary->__ptr != nullptr && binary->__size > 0)
        OPENSSL_cleanse(binary->__ptr, static_cast<std::size_t>(binary->__size));
}

// The parser's working buffers hold the raw document, secrets included.
void CleanseBuffers(struct soap* context) noexcept {
    OPENSSL_cleanse(context->buf, sizeof context->buf);
    OPENSSL_cleanse(context->tmpbuf, sizeof context->tmpbuf);
    OPENSSL_cleanse(context->msgbuf, sizeof context->msgbuf);
    if (context->labbuf != nullptr && context->lablen > 0) OPENSSL_cleanse(context->labbuf, context->lablen);
}

std::string Reason(struct soap* context) {
    ::soap_set_fault(context);  // turns the error code into its text
    const char* fault = ::soap_fault_string(context);
    std::string reason = fault != nullptr ? fault : "";
    const char* detail = ::soap_fault_detail(context);
    if (detail != nullptr && *detail != '\0') reason += std::string(reason.empty() ? "" : " ") + detail;
    return reason;
}

}  // namespace

void WipeJobSecrets(JobDocument::Job& job) noexcept {
    if (job.Card == nullptr) return;
    for (JobDocument::Job_Card& card : *job.Card) {
        JobDocument::Job_Card_ContactChipData* chip = card.ContactChipData;
        if (chip == nullptr) continue;
        if (chip->Pins != nullptr)
            for (auto& pin : chip->Pins->Pin) Cleanse(pin.InitialValue);
        if (chip->SymmetricKeys != nullptr)
            for (auto& key : chip->SymmetricKeys->SymmetricKey) {
                Cleanse(&key.EncKey);
                Cleanse(&key.MacKey);
            }
        if (chip->AsymmetricKeys != nullptr)
            for (auto& key : chip->AsymmetricKeys->AsymmetricKey) Cleanse(key.PrivateKey);
    }
}

void PrepareJobContext(struct soap* context) {
    soap_set_imode(context, SOAP_XML_STRICT | SOAP_XML_IGNORENS | SOAP_C_UTFSTRING | SOAP_ENC_PLAIN);
    // The program's one namespace table; namespaces play no role while they are ignored.
    ::soap_set_namespaces(context, ::namespaces);
    context->maxlevel = SOAP_MAXLEVEL;
    context->maxoccurs = SOAP_MAXOCCURS;
}

void JobDocumentReader::ContextDeleter::operator()(struct soap* soapContext) const noexcept {
    CleanseBuffers(soapContext);
    ::soap_destroy(soapContext);
    ::soap_end(soapContext);
    ::soap_free(soapContext);
}

JobDocumentReader::JobDocumentReader(std::size_t maximumSize_) : maximumSize(maximumSize_) {}

JobDocumentReader::~JobDocumentReader() { Clear(); }

void JobDocumentReader::Clear() noexcept {
    if (job) WipeJobSecrets(*job);
    context.reset();  // the context's objects go before the Job that refers to them
    job.reset();
}

const JobDocument::Job& JobDocumentReader::ReadFile(const std::string& path) {
    Clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TerminalException(TerminalError::InvalidArgument, "Unable to open job document.");
    Source source;
    source.fd = fd;
    try {
        const JobDocument::Job& result = ReadFrom(source);
        ::close(fd);
        return result;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

const JobDocument::Job& JobDocumentReader::Read(std::string_view xml) {
    Clear();
    Source source;
    source.text = xml;
    return ReadFrom(source);
}

const JobDocument::Job& JobDocumentReader::ReadFrom(Source& source) {
    source.limit = maximumSize;
    context.reset(::soap_new());
    if (!context) throw TerminalException(TerminalError::OutOfMemory, "Unable to create SOAP context.");
    PrepareJobContext(context.get());
    context->user = &source;
    context->frecv = Receive;
    job = std::make_unique<JobDocument::Job>();
    ::soap_begin(context.get());
    const int error = JobDocument::soap_read_Job(context.get(), job.get());
    context->user = nullptr;
    const bool markup = error == SOAP_OK && source.markup.Finish();
    if (error == SOAP_OK && !markup && !source.tooLarge && !source.readFailed && !source.compressed) {
        CleanseBuffers(context.get());
        return *job;
    }
    std::string reason;
    int code = error;
    if (markup) {
        reason = "Markup inside the text of " + source.markup.Element();
        code = SOAP_SYNTAX_ERROR;
    } else if (source.tooLarge)
        reason = "The document is larger than " + std::to_string(maximumSize) + " bytes";
    else if (source.compressed)
        reason = "Compressed documents are not accepted";
    else if (source.readFailed)
        reason = "The document could not be read";
    else
        reason = Reason(context.get());
    const std::string message = "Invalid job document. " + reason + " (error " + std::to_string(code) + ").";
    Clear();
    throw TerminalException(TerminalError::InvalidArgument, message);
}

}  // namespace Orv::Middleware::Cas
