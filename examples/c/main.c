/* Asks a STUN server which public address and port the NAT gives a fresh
 * UDP socket, through the installed QELClient library.
 *   qelc-example-c SERVER [PORT]
 * Exit status: 0 with a mapping, 1 when the request failed, 2 on bad usage. */
#include <qelclient.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#define last_error() ((uint32_t)GetLastError())
#define set_last_error(e) SetLastError(e)
#define close_socket closesocket
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#define last_error() QELC_GetLastError()
#define set_last_error(e) QELC_SetLastError(e)
#define close_socket close
#endif

/* The library takes the server name as UTF-16; a host name or dotted
 * address is ASCII, so widening each byte is enough here. */
static QELC_WCHAR* widen(const char* text) {
  size_t n = strlen(text);
  QELC_WCHAR* wide = (QELC_WCHAR*)calloc(n + 1, sizeof *wide);
  if (wide == NULL) return NULL;
  for (size_t i = 0; i < n; ++i) wide[i] = (QELC_WCHAR)(unsigned char)text[i];
  return wide;
}

static void print_failure(uint64_t client, uint32_t error) {
  printf("failed: last-error %lu (0x%08lX) %s: %s\n", (unsigned long)error, (unsigned long)error, QELC_ErrorName(error),
         QELC_ErrorMeaning(error));
  if (error < QELC_ERROR_SERVER_FIRST || error > QELC_ERROR_SERVER_LAST) return;
  /* A server's error answer: ask for the phrase's size, then copy it. */
  uint32_t size = 0;
  if (!QELC_GetServerErrorPhrase(client, NULL, &size) || size == 0) return;
  QELC_WCHAR* phrase = (QELC_WCHAR*)malloc(size);
  if (phrase != NULL && QELC_GetServerErrorPhrase(client, phrase, &size)) {
    printf("server error %lu: ", (unsigned long)(error - QELC_ERROR_SERVER_BASE));
    for (uint32_t i = 0; i < size / sizeof *phrase && phrase[i] != 0; ++i)
      putchar(phrase[i] < 0x80 ? (int)phrase[i] : '?');
    putchar('\n');
  }
  free(phrase);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s SERVER [PORT]\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  const unsigned long port = argc == 3 ? strtoul(argv[2], &end, 10) : 3478;
  /* strtoul alone takes "3478abc", " 3478" and "-1". */
  if (argc == 3 && (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0')) {
    fprintf(stderr, "bad port %s\n", argv[2]);
    return 2;
  }
  if (port == 0 || port > 65535) {
    fprintf(stderr, "bad port %s\n", argv[2]);
    return 2;
  }
#if defined(_WIN32)
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
  QELC_WCHAR* server = widen(argv[1]);
  QELC_SOCKET sock = (QELC_SOCKET)socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  uint64_t client = 0;
  int status = 1;
  if (server == NULL || sock == QELC_INVALID_SOCKET) {
    fprintf(stderr, "no memory or no socket\n");
  } else if (!QELC_Init(QELC_INTERFACE_VERSION, &client)) {
    fprintf(stderr, "QELC_Init failed: %lu\n", (unsigned long)last_error());
  } else {
    uint32_t address = 0;
    uint16_t mapped_port = 0;
    /* Several failures set no value of their own: start from 0. The call
     * blocks for the name lookup and up to 9.5 s of retransmissions. */
    set_last_error(0);
    if (QELC_GetAddress(client, server, (uint16_t)port, sock, &address, &mapped_port)) {
      printf("mapped %lu.%lu.%lu.%lu:%u\n", (unsigned long)(address >> 24), (unsigned long)(address >> 16 & 0xFF),
             (unsigned long)(address >> 8 & 0xFF), (unsigned long)(address & 0xFF), (unsigned)mapped_port);
      status = 0;
    } else {
      print_failure(client, last_error());
    }
    QELC_Free(client);
  }
  if (sock != QELC_INVALID_SOCKET) close_socket(sock);
  free(server);
#if defined(_WIN32)
  WSACleanup();
#endif
  return status;
}
