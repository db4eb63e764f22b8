// Unacknowledged position messages.
#include "retransmit_store.h"

#include <gtest/gtest.h>

#include <cstdio>

// Keys compare as text, so '3' < 'B' < 'F' makes the "30000000-…" entry first whatever the
// insertion order; removing an absent key returns false and leaves all three.
TEST(retransmit_store, ordered_by_uuid_text_removed_by_acknowledgement)
{
    retransmit_store s;
    EXPECT_EQ(s.first(), nullptr);
    s.insert("B0000000-0000-4000-8000-000000000000", "b");
    s.insert("30000000-0000-4000-8000-000000000000", "3");
    s.insert("F0000000-0000-4000-8000-000000000000", "f");
    ASSERT_NE(s.first(), nullptr);
    EXPECT_EQ(*s.first(), "3");
    EXPECT_FALSE(s.remove("00000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(s.size(), 3u);
    EXPECT_TRUE(s.remove("30000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(*s.first(), "b");
    EXPECT_TRUE(s.remove("B0000000-0000-4000-8000-000000000000"));
    EXPECT_TRUE(s.remove("F0000000-0000-4000-8000-000000000000"));
    EXPECT_TRUE(s.empty());
}

// A second insert under an existing key is ignored rather than overwriting it, so the size stays
// 1.
TEST(retransmit_store, same_uuid_keeps_the_first_text)
{
    retransmit_store s;
    s.insert("A", "first");
    s.insert("A", "second");
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(*s.first(), "first");
}

// Keys count down from capacity to 1, so the oldest entry has the largest key; one more insert
// into the full store must evict by age, not by key.
TEST(retransmit_store, full_store_drops_the_oldest_entry)
{
    retransmit_store s;
    char uuid[16];
    // Inserted in descending UUID order, so "oldest" and "smallest" differ.
    for (int i = static_cast<int>(retransmit_store::capacity); i > 0; --i) {
        // Zero padding to eight digits keeps text order equal to numeric order, e.g. "00000002" <
        // "00000010".
        std::snprintf(uuid, sizeof uuid, "%08d", i);
        s.insert(uuid, uuid);
    }
    EXPECT_EQ(s.size(), retransmit_store::capacity);
    s.remove("00000500"); // acknowledged entries leave no trace in the age order
    s.insert("00000500", "again");
    s.insert("99999999", "new");
    EXPECT_EQ(s.size(), retransmit_store::capacity);
    std::snprintf(uuid, sizeof uuid, "%08d", static_cast<int>(retransmit_store::capacity));
    EXPECT_FALSE(s.contains(uuid)); // the first one inserted went
    EXPECT_TRUE(s.contains("99999999"));
    EXPECT_TRUE(s.contains("00000001"));
}
