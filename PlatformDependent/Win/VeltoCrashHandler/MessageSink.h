#pragma once

#include <cstddef>

// Receives each whole standard-input message. The data stays owned by the reader and is valid
// only during the call; every delivered message ends in a NUL byte.
class MessageSink
{
public:
    virtual ~MessageSink() = default;
    virtual void OnMessage(const char* data, size_t size) = 0;
};
