/* Deliberately wrong: a tentative definition built with -fcommon is a
   COMMON symbol, which the linker puts in .bss. */
unsigned long early_common_value;
