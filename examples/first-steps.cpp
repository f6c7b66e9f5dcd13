// A host's first lines: start the kit, sign up (or look up) the user, follow
// its own positions, track and publish, until SIGINT or SIGTERM.
//   pelk_first_steps PUBLISHABLE_KEY BASE_URL MQTT_ENDPOINT [USER_ID]
#include <pelk/Pelk.h>
#include <signal.h>

#include <cstdio>
#include <memory>

class Host : public pelk::PelkDelegate {
  void didUpdateLocation(const pelk::PelkLocation& position) override {
    const auto& at = position.location().coordinate;
    std::printf("position %.6f, %.6f\n", at.latitude, at.longitude);
  }
  void onError(const pelk::PelkError& error) override { std::printf("kit: %s\n", error.message().c_str()); }
};

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread, the kit's included, starts
  pelk::Pelk::setAppId("org.example.first-steps");
  pelk::Pelk::setDelegate(std::make_shared<Host>());
  if (!pelk::Pelk::initialize(argv[1], argv[2], argv[3])) return 1;  // the console says why

  auto start = [](std::shared_ptr<pelk::PelkUser> user, std::optional<pelk::PelkError> error) {
    if (!user) return (void)std::printf("no user: %s\n", error->message().c_str());
    std::printf("user %s\n", user->userId().c_str());  // keep it: no call of the kit reads it back
    // Positions reach didUpdateLocation once the app follows its own id, with
    // the user's location_listener switch on.
    auto follow = [id = user->userId()](std::shared_ptr<pelk::PelkUser> u, std::optional<pelk::PelkError>) {
      if (u && u->locationListener()) pelk::Pelk::subscribe(pelk::PelkSubscribe::location, id);
    };
    if (user->locationListener()) follow(user, std::nullopt);
    else pelk::Pelk::toggleListener(user->eventsListener(), true, follow);
    pelk::Pelk::startTracking(pelk::PelkTrackingMode::active);
    pelk::Pelk::publishSave();  // sent once the account's shadow allows it; kept in the buffer until then
  };
  if (argc > 4) pelk::Pelk::getUser(argv[4], start);  // a later run: the user signed up stays signed in
  else pelk::Pelk::createUser("first steps", start);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
