/*
 * Boils the qualifying frames of a crash down to one fixed-length hex text. ComputeCrashHash opens
 * a SHA-256 stream, feeds it frame by frame through FeedFrame and FeedText, and closes it. One
 * DigestStatus runs through these calls: it carries the first error while feeding and holds the
 * digest after closing.
 */
#include "CrashReporting/CrashReport.h"
#include "CrashReporting/DigestStream.h"

namespace
{
constexpr uint64_t kCrashHashDigits = 64;

void FeedText(DigestStream* stream, const EngineString& text, DigestStatus& status)
{
    // UpdateDigestStream records null data as an error, so an empty text is left out; it would add
    // no bytes anyway.
    if (!text.empty())
        UpdateDigestStream(stream, text.c_str(), text.size(), status);
}

void FeedFrame(DigestStream* stream, const StackFrame& frame, DigestStatus& status)
{
    FeedText(stream, frame.image_uuid, status);
    FeedText(stream, frame.image_name, status);
    uint8_t pc[8];
    // Shifting fixes the byte order whatever the machine: 0x1234 gives 34 12 followed by six zero
    // bytes.
    for (int i = 0; i < 8; ++i)
        pc[i] = uint8_t(frame.relative_pc >> (8 * i));
    UpdateDigestStream(stream, pc, sizeof(pc), status);
    FeedText(stream, frame.pdb_name, status);
}
} // namespace

EngineString& NativeCrash::ComputeCrashHash(EngineString& out) const
{
    DigestStatus status;
    ResetDigestStatus(status);
    DigestStream* stream = CreateDigestStream(DigestAlgorithm::SHA256);
    uint64_t frameCount = 0;
    for (const Thread& thread : threads)
    {
        if (!thread.crashed)
            continue;
        for (const StackFrame& frame : thread.frames)
        {
            if (frame.managed || !frame.in_user_folder)
                continue;
            ++frameCount;
            FeedFrame(stream, frame, status);
        }
    }
    // This also releases the stream, so it must run even when no frame was fed.
    FinishDigestStream(stream, status);

    // Without a stream there is no digest either: the text is then the one of no frames, which
    // never passes for a real crash's hash.
    out.resize(kCrashHashDigits);
    char* text = out.data_writable();
    if (frameCount == 0 || stream == nullptr)
    {
        for (uint64_t i = 0; i < kCrashHashDigits; ++i)
            text[i] = '0';
        return out;
    }
    static const char kHexDigits[] = "0123456789abcdef";
    for (uint64_t i = 0; i < kCrashHashDigits / 2; ++i)
    {
        // High nibble first: a digest byte 0xA7 becomes "a7".
        text[2 * i] = kHexDigits[status.digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[status.digest[i] & 0xF];
    }
    return out;
}
