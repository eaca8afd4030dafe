/*
 * Checks two things other file system code relies on: how Win32 error codes turn into FileError
 * values, and where FileInfoList keeps its records as it grows. Both tests work in memory and need
 * no files.
 */
#include "Runtime/VirtualFileSystem/VirtualFileSystemTypes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(VirtualFileSystemTypes, MapsWin32ErrorsOntoFileErrors)
{
    struct Case
    {
        uint32_t win32;
        FileError mapped;
    };
    // Several codes share one result: 2 and 3 both give NotFound, while 5, 32 and 33 all give
    // AccessDenied. The Other rows, up to 0xFFFFFFFF, cover codes without a value of their own.
    const Case cases[] = {
        {0, FileError::Success},         {2, FileError::NotFound},       {3, FileError::NotFound},
        {183, FileError::AlreadyExists}, {5, FileError::AccessDenied},   {32, FileError::AccessDenied},
        {33, FileError::AccessDenied},   {17, FileError::NotSameDevice}, {8, FileError::OutOfMemory},
        {50, FileError::NotSupported},   {80, FileError::Other},         {206, FileError::Other},
        {145, FileError::Other},         {0xFFFFFFFF, FileError::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapWin32ErrorToFileError(c.win32), c.mapped) << c.win32;
}

TEST(VirtualFileSystemTypes, FileInfoListKeepsRecordsInPlaceAcrossBlocks)
{
    FileInfoList list;
    const FileInfo* first = nullptr;
    for (int i = 0; i < 100; ++i)
    {
        FileInfo info = {};
        info.size = uint64_t(i);
        snprintf(info.path, sizeof info.path, "file%d", i);
        // push_back returns the stored record, not the caller's copy. The address taken at i == 0
        // must survive 99 more insertions, which a list that reallocates its storage could not
        // promise.
        FileInfo& stored = list.push_back(info);
        if (i == 0)
            first = &stored;
    }
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(first, &list[0]);
    for (uint64_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ(list[i].size, i);
        EXPECT_EQ(std::string(list[i].path), "file" + std::to_string(i));
    }
}
