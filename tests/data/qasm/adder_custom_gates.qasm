// One-bit ripple-carry adder (Cuccaro style) built from user gates.
OPENQASM 2.0;
include "qelib1.inc";

gate majority a,b,c
{
  cx c,b;
  cx c,a;
  ccx a,b,c;
}
gate unmaj a,b,c
{
  ccx a,b,c;
  cx c,a;
  cx a,b;
}

qreg cin[1];
qreg a[1];
qreg b[1];
qreg cout[1];
creg ans[2];

x a[0];
x b[0];
majority cin[0],b[0],a[0];
cx a[0],cout[0];
unmaj cin[0],b[0],a[0];
barrier cin, a, b, cout;
measure b[0] -> ans[0];
measure cout[0] -> ans[1];
