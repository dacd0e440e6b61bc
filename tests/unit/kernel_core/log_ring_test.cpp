/*
 * Checks the log ring through its add and read calls: order, level filter, loss of the oldest
 * records and the cut of long texts. Records are numbered from 0, and a reader walks them by
 * asking for the number after the last one it got. A read gives the first kept record at or after
 * that number whose level passes, or false if there is none.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <string>

#include "log/log_ring.h"

namespace {
void add(log_ring &r, int level, const std::string &text) { r.add(level, 1234, text.data(), text.size()); }

std::string text_of(const log_record &rec) { return std::string(rec.text, rec.len); }

TEST(log_ring, KeepsMessagesInOrderWithLevelAndTime)
{
    auto r = std::make_unique<log_ring>();
    log_record rec;
    EXPECT_FALSE(r->read(0, 7, rec));
    add(*r, 6, "first\n");
    add(*r, 3, "second");
    // An empty message still takes a record and a sequence number.
    add(*r, 7, "");
    ASSERT_TRUE(r->read(0, 7, rec));
    EXPECT_EQ(0u, rec.seq);
    EXPECT_EQ(6, rec.level);
    EXPECT_EQ(1234u, rec.ms);
    EXPECT_EQ("first", text_of(rec)); // the closing line feed is not kept
    ASSERT_TRUE(r->read(rec.seq + 1, 7, rec));
    EXPECT_EQ("second", text_of(rec));
    ASSERT_TRUE(r->read(rec.seq + 1, 7, rec));
    EXPECT_EQ(2u, rec.seq);
    EXPECT_EQ(0u, rec.len);
    EXPECT_FALSE(r->read(rec.seq + 1, 7, rec));
}

TEST(log_ring, LevelFilterSkipsLessUrgentMessages)
{
    auto r = std::make_unique<log_ring>();
    const int levels[] = {6, 4, 7, 3, 0, 5};
    for (int l : levels)
        add(*r, l, "level " + std::to_string(l));
    struct {
        int max_level;
        // A lower number is more urgent: a limit of 4 lets 4, 3 and 0 through and drops 6, 7 and
        // 5.
        std::vector<int> want;
    } cases[] = {{7, {6, 4, 7, 3, 0, 5}}, {4, {4, 3, 0}}, {3, {3, 0}}, {0, {0}}};
    for (const auto &c : cases) {
        std::vector<int> got;
        log_record rec;
        // The next number comes from rec.seq, not from seq, since a read may skip records: with
        // limit 4, asking for 0 gives record 1, and asking for 2 gives record 3.
        for (u64 seq = 0; r->read(seq, c.max_level, rec); seq = rec.seq + 1) {
            got.push_back(rec.level);
            EXPECT_EQ("level " + std::to_string(rec.level), text_of(rec));
        }
        EXPECT_EQ(c.want, got) << "max level " << c.max_level;
    }
}

TEST(log_ring, DropsTheOldestWhenFull)
{
    auto r = std::make_unique<log_ring>();
    // The ring is filled twice over and 7 records more, so the oldest kept record is number
    // LOG_RECORDS + 7.
    const size_t total = LOG_RECORDS * 2 + 7;
    for (size_t i = 0; i < total; i++)
        add(*r, 6, "message " + std::to_string(i));
    EXPECT_EQ(total, r->next_seq());
    EXPECT_EQ(total - LOG_RECORDS, r->first_seq());
    log_record rec;
    // A reader that asks for a record already dropped gets the oldest kept one.
    ASSERT_TRUE(r->read(3, 7, rec));
    EXPECT_EQ(total - LOG_RECORDS, rec.seq);
    size_t n = 0;
    for (u64 seq = 0; r->read(seq, 7, rec); seq = rec.seq + 1, n++)
        EXPECT_EQ("message " + std::to_string(rec.seq), text_of(rec));
    EXPECT_EQ(LOG_RECORDS, n);
    // The read that ended the loop must have left rec.seq as it was, at the last record.
    EXPECT_EQ(total - 1, rec.seq);
}

TEST(log_ring, CutsLongMessages)
{
    auto r = std::make_unique<log_ring>();
    std::string longer(LOG_TEXT_MAX + 50, 'x');
    // The marker sits on the last character that fits, so a cut one character early would show.
    longer[LOG_TEXT_MAX - 1] = 'y';
    add(*r, 4, longer + "\n");
    add(*r, 4, std::string(LOG_TEXT_MAX, 'z') + "\n"); // fits once the line feed is dropped
    log_record rec;
    ASSERT_TRUE(r->read(0, 7, rec));
    EXPECT_EQ(LOG_TEXT_MAX, rec.len);
    EXPECT_EQ(longer.substr(0, LOG_TEXT_MAX), text_of(rec));
    ASSERT_TRUE(r->read(1, 7, rec));
    EXPECT_EQ(std::string(LOG_TEXT_MAX, 'z'), text_of(rec));
}
} // namespace
