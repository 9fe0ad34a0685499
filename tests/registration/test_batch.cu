// The pairs table of batch mode: fields, quotes, names, paths and the refusals, and the quoting of
// the results table's fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch.h"

namespace {

struct TableCase {
    const char* text;
    // "reference|target|name" per pair, or the start of the message after "line N: " when refused
    std::vector<std::string> pairs;
    const char* error;
};

std::string described(const BatchPair& pair) { return pair.reference + "|" + pair.target + "|" + pair.name; }

TEST(PairsTable, ParsesOrRefusesEachForm) {
    const TableCase cases[] = {
        {"reference,target\na.mat,b.mat\n", {"/d/a.mat|/d/b.mat|b"}, nullptr},
        // Header in any case, CRLF endings, blank lines, spaces around fields, absolute paths kept.
        {"Reference , TARGET,Name\r\n\r\n  a.mat , /x/b.v2.mat ,  first \r\n\n", {"/d/a.mat|/x/b.v2.mat|first"}, nullptr},
        // A missing or empty name is the target's file name without its extension.
        {"reference,target,name\nr.mat,sub/t1.mat\nr.mat,t2.mat,\n", {"/d/r.mat|/d/sub/t1.mat|t1", "/d/r.mat|/d/t2.mat|t2"},
         nullptr},
        // Quoted fields hold commas and doubled quotes.
        {"reference,target,name\n\"a,1.mat\",\"say \"\"hi\"\".mat\",\"x, y\"\n",
         {"/d/a,1.mat|/d/say \"hi\".mat|x__y"}, nullptr},
        // Names cannot leave the output folder or hide among the batch's working folders.
        {"reference,target,name\na.mat,b.mat,../../etc\na.mat,c.mat,.hidden\na.mat,d.mat,x/y\n",
         {"/d/a.mat|/d/b.mat|_._.._etc", "/d/a.mat|/d/c.mat|_hidden", "/d/a.mat|/d/d.mat|x_y"}, nullptr},
        {"", {}, "the table is empty"},
        {"\n \n", {}, "the table is empty"},
        {"a.mat,b.mat\n", {}, "line 1: the first line must be the header"},
        {"reference,target,name,extra\n", {}, "line 1: the first line must be the header"},
        {"reference,target\na.mat\n", {}, "line 2: a pair is reference,target"},
        {"reference,target\na.mat,b.mat,n,extra\n", {}, "line 2: a pair is reference,target"},
        {"reference,target\n,b.mat\n", {}, "line 2: the reference and the target must be given"},
        {"reference,target\na.mat,\"b.mat\n\"\n", {}, "line 2: a quoted field is not closed on its line"},
        {"reference,target\na.mat,\"b\".mat\n", {}, "line 2: text after a closing quote"},
        {"reference,target\na.mat,b\"c.mat\n", {}, "line 2: a quote inside a field"},
        {"reference,target\na.mat,x/t.mat\n\nb.mat,y/t.mat\n", {}, "line 4: the pair name t is also the name of line 2"},
        {"reference,target,name\na.mat,b.mat,results.csv\n", {}, "line 2: the name \"results.csv\" cannot"},
    };
    for (const TableCase& c : cases) {
        std::vector<BatchPair> pairs;
        std::string error;
        const bool parsed = parse_pairs_table(c.text, "/d", &pairs, &error);
        SCOPED_TRACE(c.text);
        if (c.error != nullptr) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << error;
            continue;
        }
        ASSERT_TRUE(parsed) << error;
        std::vector<std::string> got;
        for (const BatchPair& pair : pairs) got.push_back(described(pair));
        EXPECT_EQ(got, c.pairs);
    }
}

TEST(PairsTable, ResultFieldsQuotedOnlyWhenNeeded) {
    EXPECT_EQ(csv_field("plain text"), "plain text");
    EXPECT_EQ(csv_field("a, b"), "\"a, b\"");
    EXPECT_EQ(csv_field("say \"x\""), "\"say \"\"x\"\"\"");
    EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
}

}  // namespace
