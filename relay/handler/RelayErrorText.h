#ifndef RELAY_HANDLER_RELAYERRORTEXT_H
#define RELAY_HANDLER_RELAYERRORTEXT_H

// What a failure is called where the user reads it: the error number behind it and the
// system's text for that number, for the handler's pages, error boxes and the headless
// messages.

#include <cstdint>
#include <exception>
#include <string>

// The error number that a failure carries itself (an EOSError's code, the code of a system
// error, ENOMEM for an exhausted heap), or 0 when it carries none.
std::int32_t FailureErrorNumber(const std::exception_ptr& AFailure);

// The code whose system text an error box shows for AFailure: the failure's own number when
// it has one, else ALastError (the thread's last system error, taken when the failure was
// caught), else ECANCELED, so that the box never reads as success.
std::int32_t FailureErrorCode(const std::exception_ptr& AFailure, std::int32_t ALastError);

// The system's own text for AErrorCode, which is either a system error number or one of the
// socket layer's numbers (10000 and up, see NetStack.h): a socket number reads as the system
// error of the same name ("Permission denied" for 10013), a resolver number as the resolver's
// text, never as "Unknown error 10013". What error boxes and the headless messages show.
std::string SystemErrorText(std::int32_t AErrorCode);

// One sentence, in plain words, of what failed and where, for AFailure of a fetch from the
// target ATargetHost:ATargetPort (APort 0: the port is not known): "The SOCKS proxy at
// HOST:PORT refused the connection.", "The site's name HOST could not be found.", "The site at
// HOST:PORT did not answer in time." and so on. The failure's own hop and place, when the
// connection gave them, win over the target named here; a failure of no known kind gets a
// sentence that names the site. ASCII, for the error page, the window and the log alike.
std::string FailureSentence(const std::exception_ptr& AFailure, const std::string& ATargetHost,
                            std::int32_t ATargetPort);

#endif  // RELAY_HANDLER_RELAYERRORTEXT_H
