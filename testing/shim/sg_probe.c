/* Small SG_IO client used to check the shim end to end; needs only the C library.
 *   sg_probe inquiry <node>
 *   sg_probe write <node> <lba> <fill byte> <marker letters>
 *   sg_probe read <node> <lba> <marker letters>
 * Prints "status=<s> driver=<d>" and, for data-in commands, the reply in hex. */
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Sends one 12-byte command to the node and returns the process exit code: 2 when the open fails,
   3 when the ioctl fails, 4 for a non-zero SCSI status, otherwise 0. */
static int exchange(int node, unsigned char* cdb, int direction, unsigned char* data, unsigned length) {
  char path[32];
  snprintf(path, sizeof path, "/dev/sg%d", node);
  int fd = open(path, O_RDWR);
  if (fd < 0) {
    perror("open");
    return 2;
  }
  unsigned char sense[32] = {0};
  sg_io_hdr_t io;
  /* Header fields not set below, such as flags and iovec_count, must be zero. */
  memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.dxfer_direction = direction;
  io.cmd_len = 12;
  io.mx_sb_len = sizeof sense;
  io.dxfer_len = length;
  io.dxferp = data;
  io.cmdp = cdb;
  io.sbp = sense;
  /* In milliseconds, so ten seconds. */
  io.timeout = 10000;
  int rc = ioctl(fd, SG_IO, &io);
  close(fd);
  if (rc < 0) {
    perror("ioctl");
    return 3;
  }
  printf("status=%d driver=%d\n", io.status, io.driver_status);
  if (direction == SG_DXFER_FROM_DEV) {
    /* resid is the part not transferred: a length of 44 with resid 8 prints 36 bytes. */
    for (unsigned i = 0; i < length - (unsigned)io.resid; ++i) printf("%02x", data[i]);
    printf("\n");
  }
  return io.status == 0 ? 0 : 4;
}

/* Builds a one-block READ(10) or WRITE(10) padded to 12 bytes. The address goes high byte first,
   so 0x12345678 fills bytes 2 to 5 with 12 34 56 78. The two marker letters take bytes 6 and 9. */
static void rw10(unsigned char* cdb, unsigned char op, unsigned lba, const char* marker) {
  memset(cdb, 0, 12);
  cdb[0] = op;
  cdb[2] = (unsigned char)(lba >> 24);
  cdb[3] = (unsigned char)(lba >> 16);
  cdb[4] = (unsigned char)(lba >> 8);
  cdb[5] = (unsigned char)lba;
  cdb[6] = (unsigned char)marker[0];
  cdb[8] = 1;
  cdb[9] = (unsigned char)marker[1];
}

int main(int argc, char** argv) {
  unsigned char cdb[12] = {0};
  unsigned char data[512] = {0};
  if (argc == 3 && strcmp(argv[1], "inquiry") == 0) {
    cdb[0] = 0x12;
    /* The allocation length in the block has to agree with the 44 bytes given to exchange. */
    cdb[4] = 44;
    return exchange(atoi(argv[2]), cdb, SG_DXFER_FROM_DEV, data, 44);
  }
  /* rw10 reads marker[0] and marker[1], hence the exact length check. */
  if (argc == 6 && strcmp(argv[1], "write") == 0 && strlen(argv[5]) == 2) {
    /* Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. */
    rw10(cdb, 0x2A, (unsigned)strtoul(argv[3], NULL, 0), argv[5]);
    memset(data, (int)strtoul(argv[4], NULL, 0), sizeof data);
    return exchange(atoi(argv[2]), cdb, SG_DXFER_TO_DEV, data, sizeof data);
  }
  if (argc == 5 && strcmp(argv[1], "read") == 0 && strlen(argv[4]) == 2) {
    rw10(cdb, 0x28, (unsigned)strtoul(argv[3], NULL, 0), argv[4]);
    return exchange(atoi(argv[2]), cdb, SG_DXFER_FROM_DEV, data, sizeof data);
  }
  fprintf(stderr, "usage: sg_probe inquiry <node> | write <node> <lba> <fill> <marker> | read <node> <lba> <marker>\n");
  return 1;
}
