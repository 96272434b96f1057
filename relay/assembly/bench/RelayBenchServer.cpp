// The relay without a window, for the benchmark beside nginx's proxy.
//
//   ostrel_relay_bench_server [--socks5 PROXY_PORT] PORT TARGET_PORT [TARGET_HOST [CA_FILE]]
//
// relays every request on 127.0.0.1:PORT to TARGET_HOST (127.0.0.1 by default; with
// "https://" before it over TLS, trusting the authorities of CA_FILE) on TARGET_PORT until
// its standard input closes; with --socks5, through the SOCKS 5 proxy on
// 127.0.0.1:PROXY_PORT (no authentication).

#include <cstdlib>
#include <iostream>
#include <string>

#include "relay/assembly/RelayAssembly.h"

int main(int argc, char** argv) {
  int first = 1;
  TRelaySocksSettings socks;
  if (argc > 2 && std::string(argv[1]) == "--socks5") {
    socks.Version = TSocksVersion::svSocks5;
    socks.Host = "127.0.0.1";
    socks.Port = std::atoi(argv[2]);
    first = 3;
  }
  const int count = argc - first;
  if (count < 2 || count > 4) {
    std::cerr << "usage: ostrel_relay_bench_server [--socks5 PROXY_PORT] PORT TARGET_PORT"
                 " [TARGET_HOST [CA_FILE]]\n";
    return 2;
  }
  char** args = argv + first;
  TRelaySettingsStore settings;
  settings.SetTargetHost(count > 2 ? args[2] : "127.0.0.1");
  settings.SetTargetPort(args[1]);
  TRelayAssembly relay(settings);
  if (count > 3) {
    relay.CAFile = args[3];
  }
  try {
    relay.SetSocksSettings(socks);
    relay.SetPort(std::atoi(args[0]));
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
