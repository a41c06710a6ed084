// Reading personalization job documents into the generated Job classes. The reader owns the gSOAP context
// that holds the document's objects, wipes the secrets (PIN values, keys) before that memory is released,
// and turns every failure into a TerminalException naming what was wrong.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "JobDocumentH.h"

struct soap;

namespace Orv::Middleware::Cas {

// Sets a freshly initialised context up for job documents: strict validation, namespaces ignored, UTF-8 text
// kept, plain XML only (no HTTP headers, no compressed input), and the nesting and list limits.
void PrepareJobContext(struct soap* context);

class JobDocumentReader {
public:
    // Documents larger than this are refused before they are parsed to the end.
    static constexpr std::size_t DefaultMaximumSize = std::size_t{256} * 1024 * 1024;

    explicit JobDocumentReader(std::size_t maximumSize = DefaultMaximumSize);
    ~JobDocumentReader();
    JobDocumentReader(const JobDocumentReader&) = delete;
    JobDocumentReader& operator=(const JobDocumentReader&) = delete;

    // Replaces the document held so far (its objects and copies of them become invalid). Throws
    // TerminalException -4: "Unable to open job document." or "Invalid job document." with the parser's
    // reason ("Invalid job document. <reason> (error N)."); after a failure no document is held.
    const JobDocument::Job& ReadFile(const std::string& path);
    const JobDocument::Job& Read(std::string_view xml);

    // The document read last, or null.
    const JobDocument::Job* GetJob() const noexcept { return job.get(); }

    // Wipes the secrets and releases the document.
    void Clear() noexcept;

    struct Source;  // where the parser's bytes come from

private:
    const JobDocument::Job& ReadFrom(Source& source);

    std::size_t maximumSize;
    struct ContextDeleter {
        void operator()(struct soap* context) const noexcept;
    };
    std::unique_ptr<struct soap, ContextDeleter> context;
    std::unique_ptr<JobDocument::Job> job;
};

// Overwrites the PIN values and key bytes of a document (the bytes stay allocated, their sizes unchanged).
void WipeJobSecrets(JobDocument::Job& job) noexcept;

}  // namespace Orv::Middleware::Cas
