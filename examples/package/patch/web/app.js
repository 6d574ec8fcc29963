// sample web client, revision 2
console.log("sample server 7.1 SP1");
