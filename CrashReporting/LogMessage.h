#pragma once

#include "Core/EngineString.h"
#include "Core/MemoryLabel.h"

#include <cstdint>

// One forwarded game log line. The settings keep the newest of them in a ring; the crash report
// carries a snapshot of that ring in its "log_messages" array.
struct LogMessage
{
    static constexpr uint64_t kMaxMessageBytes = 1024;

    EngineString message{kMemString};
    uint64_t ts = 0;
    uint32_t frame = 0;
    int16_t type = 0;

    static const char* GetTypeName() { return "LogMessage"; }

    // type goes out as a plain signed JSON integer and comes back through the reader's integer
    // rules, keeping the low 16 bits; it is read under the type name "SInt16".
    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(message, "message");
        transfer.Transfer(ts, "ts");
        transfer.Transfer(frame, "frame");
        if constexpr (TransferFunction::kIsReading)
            TransferTypeForReading(transfer);
        else
            transfer.Transfer(int32_t(type), "type");
    }

private:
    template <typename Reader>
    void TransferTypeForReading(Reader& reader)
    {
        auto* node = reader.GetCurrentNode();
        if (node == nullptr || !node->IsObject())
            return;
        auto* found = reader.LookupMember(reader.GetCurrentTypeName(), node, "type");
        if (found == nullptr)
            return;
        const char* savedTypeName = reader.GetCurrentTypeName();
        reader.SetCurrentNode(found);
        reader.SetCurrentTypeName("SInt16");
        int32_t wide = type;
        reader.ReadCurrentInt(wide);
        type = int16_t(uint16_t(uint32_t(wide)));
        reader.SetCurrentNode(node);
        reader.SetCurrentTypeName(savedTypeName);
    }
};
