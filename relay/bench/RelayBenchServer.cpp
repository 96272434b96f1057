// The relay without a window, for the benchmark beside nginx's proxy.
//
//   ostrel_relay_bench_server PORT TARGET_PORT [TARGET_HOST [CA_FILE]]
//
// relays every request on 127.0.0.1:PORT to TARGET_HOST (127.0.0.1 by default; with
// "https://" before it over TLS, trusting the authorities of CA_FILE) on TARGET_PORT until
// its standard input closes.

#include <cstdlib>
#include <iostream>
#include <string>

#include "relay/RelayAssembly.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::cerr << "usage: ostrel_relay_bench_server PORT TARGET_PORT [TARGET_HOST [CA_FILE]]\n";
    return 2;
  }
  TRelaySettingsStore settings;
  settings.SetEdit1Text(argc > 3 ? argv[3] : "127.0.0.1");
  settings.SetEdit2Text(argv[2]);
  TRelayAssembly relay(settings);
  if (argc > 4) {
    relay.CAFile = argv[4];
  }
  try {
    relay.SetPort(std::atoi(argv[1]));
    relay.Start();
  } catch (const std::exception& E) {
    std::cerr << "ostrel_relay_bench_server: " << E.what() << "\n";
    return 1;
  }
  std::cout << "listening " << relay.ListeningPort() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  relay.Stop();
  return 0;
}
