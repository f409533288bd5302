// The parts of a multipart/form-data request body that LoopbackHttpServer recorded:
// each part's name, file name, type and bytes, for tests of uploads. Header-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test/support/LoopbackHttpServer.h"

namespace ferrow::test {

// Splits a recorded body at its boundary into parts that own copies of their names and bytes.
// ParseMultipart takes the boundary from the Content-Type header, then walks from delimiter to
// delimiter; Attribute serves both that header and each part's Content-Disposition. A part without
// a blank line or a following delimiter discards the parts already collected.
struct MultipartPart {
    std::string name;
    std::optional<std::string> fileName;
    std::string contentType;
    std::string body;
};

namespace multipart_detail {

// The value of `key`="..." (or unquoted up to ';') in a header value; nullopt when absent.
inline std::optional<std::string> Attribute(const std::string& header, const std::string& key) {
    // A match counts only at the start or after a space or semicolon: looking for name in
    // `form-data; filename="a"; name="b"` passes over the tail of filename and gives b.
    size_t at = header.find(key + "=");
    while (at != std::string::npos && at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') {
        at = header.find(key + "=", at + 1);
    }
    if (at == std::string::npos) {
        return std::nullopt;
    }
    at += key.size() + 1;
    if (at < header.size() && header[at] == '"') {
        const size_t end = header.find('"', at + 1);
        return header.substr(at + 1, end - at - 1);
    }
    // With no semicolon left, the count is larger than the rest of the header and substr stops at
    // its end.
    return header.substr(at, header.find(';', at) - at);
}

} // namespace multipart_detail

// Empty when the request is not multipart or its body does not parse.
inline std::vector<MultipartPart> ParseMultipart(const RecordedRequest& request) {
    std::vector<MultipartPart> parts;
    const std::optional<std::string> type = request.Header("Content-Type");
    if (!type || type->rfind("multipart/form-data", 0) != 0) {
        return parts;
    }
    const std::optional<std::string> boundary = multipart_detail::Attribute(*type, "boundary");
    if (!boundary) {
        return parts;
    }
    const std::string delimiter = "--" + *boundary;
    const std::string& body = request.body;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        // Two dashes right after the delimiter mark the end of the whole body.
        if (body.compare(at, 2, "--") == 0) {
            break;
        }
        at += 2; // CRLF after the delimiter
        const size_t headersEnd = body.find("\r\n\r\n", at);
        const size_t next = body.find("\r\n" + delimiter, at);
        // A blank line found beyond the next delimiter belongs to a later part, so this part's
        // headers never ended.
        if (headersEnd == std::string::npos || next == std::string::npos || headersEnd > next) {
            return {};
        }
        MultipartPart part;
        const std::string headers = body.substr(at, headersEnd - at);
        size_t line = 0;
        while (line < headers.size()) {
            size_t end = headers.find("\r\n", line);
            if (end == std::string::npos) {
                end = headers.size();
            }
            const std::string header = headers.substr(line, end - line);
            const size_t colon = header.find(':');
            std::string name = header.substr(0, colon);
            for (char& c : name) {
                // Header names ignore case; the cast is needed because tolower is undefined for
                // negative char values.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const std::string value = colon == std::string::npos ? "" : header.substr(colon + 2);
            if (name == "content-disposition") {
                part.name = multipart_detail::Attribute(value, "name").value_or("");
                part.fileName = multipart_detail::Attribute(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
            line = end + 2;
        }
        // Skips the four bytes of the blank line: with headersEnd at 60 and next at 69, the body
        // is the 5 bytes from 64.
        part.body = body.substr(headersEnd + 4, next - headersEnd - 4);
        parts.push_back(std::move(part));
        // Steps over the CRLF, which is not part of the body, onto the delimiter that also opens
        // the next part.
        at = next + 2;
        at = body.find(delimiter, at);
    }
    return parts;
}

} // namespace ferrow::test
