/*
 * Checks a table that maps a type name and a field name to a set of alternative names, then the
 * global instance of such a table. The global one exists only between its create and destroy
 * calls, so the second test runs them as a pair and ends with a null pointer.
 */
#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TransferNameConversions, KeysMatchExactlyAndAlternativesComeInByteOrder)
{
    NameConversionTable table;
    table.Add("Report", "name", "title");
    table.Add("Report", "name", "Name");
    // Repeats the first pair: the set holds title once, so three adds under this key leave two
    // names.
    table.Add("Report", "name", "title");
    table.Add("Other", "name", "label");

    const NameConversionTable::NameSet* alternatives = table.Find("Report", "name");
    ASSERT_NE(alternatives, nullptr);
    const std::vector<std::string> names(alternatives->begin(), alternatives->end());
    EXPECT_EQ(names, (std::vector<std::string>{"Name", "title"}));
    // Keys compare by content, not by address.
    const std::string type = "Report";
    EXPECT_NE(table.Find(type.c_str(), "name"), nullptr);
    EXPECT_EQ(table.Find("Report", "Name"), nullptr);
    EXPECT_EQ(table.Find("report", "name"), nullptr);
}

TEST(TransferNameConversions, GlobalTableLivesFromCreationToDestruction)
{
    CreateTransferNameConversions(nullptr);
    ASSERT_NE(GetTransferNameConversions(), nullptr);
    EXPECT_EQ(GetTransferNameConversions()->Find("Any", "field"), nullptr);
    DestroyTransferNameConversions(nullptr, nullptr);
    EXPECT_EQ(GetTransferNameConversions(), nullptr);
}
