#include "app/main/setting_reader.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

TEST(SettingReader, ReadsStoredValuesAndGivesUpOnABusyDatabase) {
  dbtest::DbDir dir;
  auto db = dbtest::open_db(dir / "data.db");
  ASSERT_TRUE(db->set_setting("close_to_tray", " true "));
  auto read = bounded_setting_reader(db, std::chrono::milliseconds(150));
  EXPECT_EQ(read("close_to_tray"), std::optional<std::string>(" true "));
  EXPECT_EQ(read("always_on_top"), std::nullopt);
  EXPECT_EQ(bounded_setting_reader(nullptr)("close_to_tray"), std::nullopt);

  // A long holder of the connection lock (a re-key, say) must not hold the caller.
  std::promise<void> holding;
  std::thread holder([&] {
    (void)db->with_conn([&](const db::Conn&) -> Status {
      holding.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return ok();
    });
  });
  holding.get_future().wait();
  // Waiting out the holder would have read the value.
  EXPECT_EQ(read("close_to_tray"), std::nullopt);
  holder.join();
  EXPECT_EQ(read("close_to_tray"), std::optional<std::string>(" true "));
}

}  // namespace
}  // namespace kt
