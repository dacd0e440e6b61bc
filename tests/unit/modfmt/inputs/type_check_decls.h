// Declarations the type-check sources of the tests are compiled against.
extern "C" {
void kfree(const void *p);
extern volatile unsigned long jiffies;
int _printk(const char *fmt, ...);
}
